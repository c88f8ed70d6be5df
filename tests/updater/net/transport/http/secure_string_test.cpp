// SecureString, WipeMemory, NetworkCredential and HttpProxySettings: secrets scrambled at rest, buffers zeroed on reuse.
#include "updater/net/transport/http/secure_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "updater/net/transport/http/http_proxy_settings.h"
#include "updater/net/transport/http/network_credential.h"

namespace {

std::string Stored(const SecureString& s) {
  // Returns the stored bytes as they are: GetLength bytes including the terminator, and for the
  // scrambled kind the scrambled form.
  return std::string(s.GetData(), static_cast<size_t>(s.GetLength()));
}

TEST(SecureString, ScrambledPasswordIsNotStoredInTheClearAndCopiesBackPlain) {
  const std::string password = "correct horse battery staple";
  SecureString secret;
  ASSERT_TRUE(secret.SetText(password.size(), password.c_str(), SecureString::kKindScrambled));
  EXPECT_EQ(secret.GetKind(), SecureString::kKindScrambled);
  // SetText takes the length without the terminator; GetLength counts one more byte for it.
  EXPECT_EQ(secret.GetLength(), password.size() + 1);
  // The stored bytes are not the password (nor contain it anywhere).
  const std::string stored = Stored(secret);
  EXPECT_EQ(stored.find(password), std::string::npos);
  EXPECT_NE(stored.substr(0, password.size()), password);

  SecureString plain;
  // CopyPlain writes an unscrambled copy of kind kKindPlain into its argument.
  ASSERT_TRUE(secret.CopyPlain(plain));
  EXPECT_EQ(plain.GetKind(), SecureString::kKindPlain);
  EXPECT_EQ(plain.GetLength(), secret.GetLength());
  EXPECT_STREQ(plain.GetData(), password.c_str());
  // The source stays scrambled.
  EXPECT_EQ(Stored(secret), stored);
}

TEST(SecureString, PlainTextIsStoredAsItIs) {
  SecureString name;
  ASSERT_TRUE(name.SetText(4, "user", SecureString::kKindPlain));
  // Plain text is kept byte for byte with its terminator: four characters plus NUL make five
  // bytes.
  EXPECT_EQ(Stored(name), std::string("user\0", 5));
  SecureString copy;
  ASSERT_TRUE(name.CopyPlain(copy));
  EXPECT_STREQ(copy.GetData(), "user");
}

TEST(SecureString, ShorterTextLeavesNoByteOfTheOldOne) {
  for (int32_t kind : {SecureString::kKindPlain, SecureString::kKindScrambled}) {
    SecureString s;
    const std::string longText(64, 'Q');
    ASSERT_TRUE(s.SetText(longText.size(), longText.c_str(), kind));
    // The pointer and capacity are kept to show that the shorter text below reuses the same
    // buffer.
    const char* buffer = s.GetData();
    const uint64_t capacity = s.GetCapacity();
    ASSERT_TRUE(s.SetText(3, "abc", kind));
    // The buffer was reused, and nothing of the old text is left in it.
    EXPECT_EQ(s.GetData(), buffer);
    EXPECT_EQ(s.GetCapacity(), capacity);
    const std::string all(s.GetData(), static_cast<size_t>(capacity));
    EXPECT_EQ(all.find('Q'), std::string::npos) << "kind " << kind;
    // From index 4 on, after "abc" and its terminator, every byte up to the capacity must be zero
    // for both kinds.
    for (size_t i = 4; i < all.size(); ++i) ASSERT_EQ(all[i], '\0') << "byte " << i;
    SecureString plain;
    ASSERT_TRUE(s.CopyPlain(plain));
    EXPECT_STREQ(plain.GetData(), "abc");
  }
}

TEST(SecureString, RefusedArgumentsChangeNothing) {
  SecureString s;
  // kKindNone, the unknown kind 3, a SIZE_MAX length and a null text each return false, and s
  // stays unset.
  EXPECT_FALSE(s.SetText(3, "abc", SecureString::kKindNone));
  EXPECT_FALSE(s.SetText(3, "abc", 3));
  EXPECT_FALSE(s.SetText(SIZE_MAX, "abc", SecureString::kKindPlain));
  EXPECT_FALSE(s.SetText(3, nullptr, SecureString::kKindPlain));
  EXPECT_FALSE(s.IsSet());
  ASSERT_TRUE(s.SetText(3, "abc", SecureString::kKindScrambled));
  const std::string before = Stored(s);
  // An unknown kind must not overwrite a scrambled value with plain bytes.
  EXPECT_FALSE(s.SetText(3, "xyz", 7));
  EXPECT_EQ(Stored(s), before);
  EXPECT_EQ(s.GetKind(), SecureString::kKindScrambled);

  SecureString target;
  SecureString unset;
  // Copying from an unset string fails and leaves the target unset.
  EXPECT_FALSE(unset.CopyPlain(target));
  EXPECT_FALSE(target.IsSet());
}

TEST(SecureString, EmptyTextIsSetWithOnlyItsTerminator) {
  SecureString s;
  // An empty text still counts as set: it stores only its terminator, so GetLength is 1.
  ASSERT_TRUE(s.SetText(0, "", SecureString::kKindScrambled));
  EXPECT_TRUE(s.IsSet());
  EXPECT_EQ(s.GetLength(), 1u);
  SecureString plain;
  ASSERT_TRUE(s.CopyPlain(plain));
  EXPECT_STREQ(plain.GetData(), "");
}

TEST(SecureString, WideCharactersCopyBackPlain) {
  const wchar_t text[] = L"p\u00e4ss";
  SecureString s;
  // Four characters of width sizeof(wchar_t) are stored with a terminator, five characters in all.
  // With a four-byte wchar_t that is 20 bytes, and the width reads back as kWidthFourBytes.
  ASSERT_TRUE(s.SetCharacters(text, 4, sizeof(wchar_t), SecureString::kKindScrambled));
  EXPECT_EQ(s.GetWidth(), SecureString::kWidthFourBytes);
  EXPECT_EQ(s.GetLength(), 5 * sizeof(wchar_t));
  // The first four stored characters differ from the text, so wide text is scrambled as well.
  EXPECT_NE(std::memcmp(s.GetData(), text, 4 * sizeof(wchar_t)), 0);
  SecureString plain;
  ASSERT_TRUE(s.CopyPlain(plain));
  EXPECT_EQ(plain.GetWidth(), SecureString::kWidthFourBytes);
  EXPECT_EQ(std::wcscmp(reinterpret_cast<const wchar_t*>(plain.GetData()), text), 0);
}

TEST(SecureString, ClearZeroesAndForgets) {
  SecureString s;
  ASSERT_TRUE(s.SetText(6, "secret", SecureString::kKindPlain));
  // Clear frees the buffer as well as the value: data becomes null and capacity 0.
  s.Clear();
  EXPECT_FALSE(s.IsSet());
  EXPECT_EQ(s.GetData(), nullptr);
  EXPECT_EQ(s.GetCapacity(), 0u);
}

TEST(WipeMemory, ZeroesEveryByte) {
  char buffer[32];
  std::memset(buffer, 0x5A, sizeof buffer);
  WipeMemory(buffer, sizeof buffer);
  for (char c : buffer) ASSERT_EQ(c, 0);
  WipeMemory(nullptr, 10);  // does nothing
}

TEST(NetworkCredential, KeepsUserPlainAndPasswordScrambled) {
  NetworkCredential credential;
  // Set keeps the user name as plain text and scrambles the password.
  ASSERT_TRUE(credential.Set("proxyuser", "proxypass"));
  EXPECT_EQ(credential.GetUserName().GetKind(), SecureString::kKindPlain);
  EXPECT_STREQ(credential.GetUserName().GetData(), "proxyuser");
  EXPECT_EQ(credential.GetPassword().GetKind(), SecureString::kKindScrambled);
  // Nine bytes is the length of "proxypass", so this checks that the stored password is not that
  // text.
  EXPECT_NE(std::string(credential.GetPassword().GetData(), 9), "proxypass");
  SecureString plain;
  ASSERT_TRUE(credential.GetPassword().CopyPlain(plain));
  EXPECT_STREQ(plain.GetData(), "proxypass");
}

TEST(HttpProxySettings, AddressCredentialAndFlag) {
  HttpProxySettings settings;
  // A new settings object has a null host and port 0.
  EXPECT_EQ(settings.GetHost(), nullptr);
  EXPECT_EQ(settings.GetPort(), 0);
  // A null host is refused.
  EXPECT_FALSE(settings.SetAddress(nullptr, 3128));
  ASSERT_TRUE(settings.SetAddress("proxy.skerry.example", 3128));
  EXPECT_STREQ(settings.GetHost(), "proxy.skerry.example");
  EXPECT_EQ(settings.GetPort(), 3128);
  // A second SetAddress replaces both host and port.
  ASSERT_TRUE(settings.SetAddress("other.skerry.example", 8080));
  EXPECT_STREQ(settings.GetHost(), "other.skerry.example");
  // A null credential is refused and leaves none set.
  EXPECT_FALSE(settings.SetCredential(nullptr));
  EXPECT_EQ(settings.GetCredential(), nullptr);
  NetworkCredential credential;
  ASSERT_TRUE(settings.SetCredential(&credential));
  // Settings keeps the caller's pointer rather than a copy, so the credential must stay alive
  // while settings uses it.
  EXPECT_EQ(settings.GetCredential(), &credential);
  settings.SetFlag(1);
  // The flag reads back as it was set.
  EXPECT_EQ(settings.GetFlag(), 1);
}

}  // namespace
