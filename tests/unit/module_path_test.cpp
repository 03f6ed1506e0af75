/*
 * Tests ReadModuleName with a fake reader that behaves like GetModuleFileNameW and logs each
 * buffer capacity it is offered. The logs show that the buffer starts at 1024 and grows by 1024
 * while a read fills it, and that a failed read's error code comes back as the error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/module_path.h"

namespace mevane {
namespace {

// Behaves like GetModuleFileNameW on Vista and later for a module named
// `name`: copies what fits, NUL-terminated, and returns the capacity when
// the name was cut.
struct FakeModule {
  std::wstring name;
  std::vector<std::uint32_t> capacities;

  ModuleNameReader reader() {
    return [this](wchar_t* buffer, std::uint32_t capacity) {
      capacities.push_back(capacity);
      if (name.size() < capacity) {
        name.copy(buffer, name.size());
        buffer[name.size()] = L'\0';
        // A name shorter than the buffer returns its length, which tells the caller the name is
        // whole.
        return ModuleNameRead{static_cast<std::uint32_t>(name.size()), 0};
      }
      name.copy(buffer, capacity - 1);
      buffer[capacity - 1] = L'\0';
      return ModuleNameRead{capacity, 0};
    };
  }
};

// Pads with é past the wanted length, cuts to length minus four and adds .exe, so the result has
// exactly length characters.
std::wstring PathOfLength(std::size_t length) {
  std::wstring path = L"C:\\";
  while (path.size() < length) path += L"é";
  path.resize(length - 4);
  return path + L".exe";
}

TEST(ReadModuleName, ReadsNamesOfAnyLengthWhole) {
  struct Case {
    std::size_t length;
    std::vector<std::uint32_t> capacities;
  };
  // A 1024-character name fills a 1024 buffer and is reported as cut, so a 2048 read follows; the
  // 32767 case checks only the result.
  const Case cases[] = {
      {20, {1024}},
      {1023, {1024}},
      {1024, {1024, 2048}},
      {1025, {1024, 2048}},
      {2047, {1024, 2048}},
      {2048, {1024, 2048, 3072}},
      {32767, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    FakeModule module{PathOfLength(c.length), {}};
    const auto name = ReadModuleName(module.reader());
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, module.name);
    if (!c.capacities.empty()) EXPECT_EQ(module.capacities, c.capacities);
  }
}

TEST(ReadModuleName, GivesTheErrorOfAFailedRead) {
  const auto name = ReadModuleName([](wchar_t*, std::uint32_t) {
    return ModuleNameRead{0, 5};
  });
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error(), 5u);
}

}  // namespace
}  // namespace mevane
