// The least a GUI program of this toolchain costs: start, C runtime, exit.
int main() { return 0; }
