/*
 * Tests SystemMessage with a fake lookup that serves text from a map keyed by code and language,
 * records each language asked for, and returns 0 when nothing matches. The tests show that 0x409
 * is tried first and language 0 only after it finds nothing. They also show that trailing line
 * breaks are removed but inner ones kept, and that a code with no text becomes winapi error #
 * followed by its decimal value.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "windows/system_message.h"

namespace mevane {
namespace {

// A message table by (code, language); records the languages asked for.
struct FakeMessages {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::wstring> texts;
  std::vector<std::uint32_t> languages;

  MessageLookup lookup() {
    return [this](std::uint32_t code, std::uint32_t language, wchar_t* buffer,
                  std::size_t capacity) -> std::size_t {
      // Every lookup must be offered a 300-character buffer.
      EXPECT_EQ(capacity, 300u);
      languages.push_back(language);
      const auto found = texts.find({code, language});
      if (found == texts.end()) return 0;
      found->second.copy(buffer, capacity);
      return found->second.size();
    };
  }
};

TEST(SystemMessage, PrefersUsEnglishAndDropsTrailingLineBreaks) {
  FakeMessages messages;
  messages.texts[{2, 0x409}] = L"The system cannot find the file specified.\r\n";
  messages.texts[{2, 0}] = L"Le fichier spécifié est introuvable.\r\n";
  EXPECT_EQ(SystemMessage(2, messages.lookup()),
            L"The system cannot find the file specified.");
  // One language in the log proves the fallback is not tried once 0x409 succeeds.
  EXPECT_EQ(messages.languages, std::vector<std::uint32_t>{0x409});
}

TEST(SystemMessage, FallsBackToTheSystemLanguage) {
  FakeMessages messages;
  // The trailing run mixes \n and \r\n, and all of it is removed.
  messages.texts[{3, 0}] = L"Le chemin d’accès spécifié est introuvable.\n\r\n";
  EXPECT_EQ(SystemMessage(3, messages.lookup()),
            L"Le chemin d’accès spécifié est introuvable.");
  EXPECT_EQ(messages.languages, (std::vector<std::uint32_t>{0x409, 0}));
}

TEST(SystemMessage, KeepsInnerLineBreaks) {
  FakeMessages messages;
  messages.texts[{5, 0x409}] = L"first\r\nsecond\r\n";
  EXPECT_EQ(SystemMessage(5, messages.lookup()), L"first\r\nsecond");
}

TEST(SystemMessage, WithoutTextGivesTheDecimalCode) {
  FakeMessages messages;
  EXPECT_EQ(SystemMessage(3221225477u, messages.lookup()),
            L"winapi error #3221225477");
  EXPECT_EQ(SystemMessage(0, messages.lookup()), L"winapi error #0");
}

TEST(PathFailure, NamesOperationPathAndReason) {
  EXPECT_EQ(PathFailure(L"chdir", L"C:\\Mes Jeux\\lecteur", L"Raison.").description,
            L"chdir C:\\Mes Jeux\\lecteur: Raison.");
}

}  // namespace
}  // namespace mevane
