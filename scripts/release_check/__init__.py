"""The rules of scripts/verify-release.sh, one concern a module: common
(refusals, printing outside text, bounded commands), files (the release's
files, SHA256SUMS, BUILDINFO), archive (the ZIP), authenticode and
signature (the launcher's signature), source (the commit and its rebuild).
scripts/verify_release.py gives the verdict."""
