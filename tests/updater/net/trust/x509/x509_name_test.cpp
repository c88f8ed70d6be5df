// Distinguished names: Name and value text, quoting, reversal, buffer limits and attribute matching for pins.
#include "updater/net/trust/x509/x509_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/pki/der_editor.h"
#include "tests/updater/net/trust/x509/x509_test_util.h"

namespace {

namespace der = test::der;
using x509test::Tree;

// Dotted OIDs of the country, organization and commonName attribute types.
constexpr char kCountry[] = "2.5.4.6";
constexpr char kOrganization[] = "2.5.4.10";
constexpr char kCommonName[] = "2.5.4.3";

// Three single-valued RDNs in the order C, O, CN; the tests compare against this order and its
// reverse.
std::string StandardName() {
  return der::Seq({der::Rdn(kCountry, der::PrintableString("DE")),
                   der::Rdn(kOrganization, der::Utf8String("Example Org")),
                   der::Rdn(kCommonName, der::Utf8String("Test"))});
}

// Renders a DER Name into a 512-character buffer; passing reverse asks for the RDNs last to first.
std::wstring Text(const std::string& name, bool reverse = false) {
  const ASN1 tree = Tree(name);
  wchar_t buffer[512];
  // <failed> marks a false return, so a failure cannot be mistaken for empty text.
  if (!NameToText(&tree, buffer, 512, reverse)) return L"<failed>";
  return buffer;
}

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// A pin list of (name, value) pairs kept alive with the record.
class PinList {
 public:
  // The entries are moved into the member first, and only then are their c_str pointers taken.
  // This keeps the pointers valid for the life of the object, and it is why copying is deleted.
  explicit PinList(std::vector<std::pair<std::wstring, std::wstring>> entries)
      : entries_(std::move(entries)) {
    // The record is a header followed by count trailing entries. calloc zeroes it before the
    // fields are set.
    record_ = static_cast<CertPinNameList*>(
        std::calloc(1, sizeof(CertPinNameList) + entries_.size() * sizeof(CertPinNameEntry)));
    record_->count = static_cast<uint32_t>(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      record_->entries[i] = {entries_[i].first.c_str(), entries_[i].second.c_str()};
    }
  }
  ~PinList() { std::free(record_); }
  PinList(const PinList&) = delete;
  PinList& operator=(const PinList&) = delete;
  const CertPinNameList* get() const { return record_; }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> entries_;
  CertPinNameList* record_;
};

// Returns the NameMatchAttributes score for a DER Name against a pin list. The tests expect 7 when
// every RDN is listed and matches, 6 when an unlisted attribute is also present, 4 on a mismatch
// or a missing listed attribute, 1 when there is nothing to compare, and 2 for a malformed Name.
int32_t Match(const std::string& name, const PinList& list) {
  const ASN1 tree = Tree(name);
  return NameMatchAttributes(&tree, list.get());
}

TEST(NameTextTest, PrintsRdnsInOrderAndReversed) {
  EXPECT_EQ(Text(StandardName()), L"C=DE, O=Example Org, CN=Test");
  EXPECT_EQ(Text(StandardName(), true), L"CN=Test, O=Example Org, C=DE");
}

// UTF-8 and Printable values are quoted when they contain a comma, start with a space or are
// empty, and inner quotes are not escaped. BMPString values are never quoted, and an odd trailing
// octet in one is dropped.
TEST(NameTextTest, ValueForms) {
  struct Case {
    const char* what;
    std::string value;
    std::wstring text;
  };
  const Case cases[] = {
      {"comma: quoted", der::Utf8String("Example, Org"), L"O=\"Example, Org\""},
      {"comma in a BMPString: never quoted", der::BmpString(u"Example, Org"), L"O=Example, Org"},
      {"leading space: quoted", der::Utf8String(" Org"), L"O=\" Org\""},
      {"inner quote: quoted, not escaped", der::Utf8String("a\"b"), L"O=\"a\"b\""},
      {"empty PrintableString: two quotes", der::PrintableString(""), L"O=\"\""},
      {"empty BMPString: nothing", der::BmpString(u""), L"O="},
      {"BMPString beyond Latin-1", der::BmpString(u"\u00c4\u20ac"), L"O=\u00c4\u20ac"},
      {"UTF-8 beyond ASCII", der::Utf8String("\xc3\x84rger"), L"O=\u00c4rger"},
      {"BMPString with an odd trailing octet drops it", der::Tlv(0x1E, std::string("\0A\0", 3)),
       L"O=A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(der::Seq({der::Rdn(kOrganization, c.value)})), c.text) << c.what;
  }
}

TEST(NameTextTest, UnknownTypesAndMultiValuedRdns) {
  // Attribute types outside the known set are labelled OID.Unknown instead of by their dotted OID.
  EXPECT_EQ(Text(der::Seq({der::Rdn("1.2.3.4", der::Utf8String("x"))})), L"OID.Unknown=x");
  // Both members of one multi-valued RDN are printed as separate comma-separated pieces, in SET
  // order.
  const std::string multi = der::Seq({der::Set({
      der::Seq({der::Oid(kOrganization), der::Utf8String("A")}),
      der::Seq({der::Oid(kCommonName), der::Utf8String("B")}),
  })});
  EXPECT_EQ(Text(multi), L"O=A, CN=B");
  // An attribute of one element is passed over.
  const std::string shortAttribute = der::Seq({der::Set({der::Seq({der::Oid(kCommonName)})})});
  // Skipping the attribute of one element still counts as success, so the text is empty rather
  // than <failed>.
  EXPECT_EQ(Text(shortAttribute), L"");
}

TEST(NameTextTest, InvalidUtf8FailsTheText) {
  const ASN1 tree = Tree(der::Seq({der::Rdn(kCommonName, der::Utf8String("\xff\xfe"))}));
  wchar_t buffer[64];
  EXPECT_FALSE(NameToText(&tree, buffer, 64, false));
}

// The buffer size counts the terminating zero, so the full text needs its length plus one.
TEST(NameTextTest, BufferLimits) {
  const ASN1 tree = Tree(StandardName());
  const std::wstring full = L"C=DE, O=Example Org, CN=Test";
  std::vector<wchar_t> buffer(full.size() + 1);
  EXPECT_TRUE(NameToText(&tree, buffer.data(), buffer.size(), false));
  EXPECT_EQ(std::wstring(buffer.data()), full);
  // One character short: the text up to the piece that did not fit stays.
  EXPECT_FALSE(NameToText(&tree, buffer.data(), buffer.size() - 1, false));
  // The CN value did not fit, so it was dropped, but everything written before it is kept and
  // terminated.
  EXPECT_EQ(std::wstring(buffer.data()), L"C=DE, O=Example Org, CN=");
  // A zero size, a null Name and a null buffer all fail.
  EXPECT_FALSE(NameToText(&tree, buffer.data(), 0, false));
  EXPECT_FALSE(NameToText(nullptr, buffer.data(), buffer.size(), false));
  EXPECT_FALSE(NameToText(&tree, nullptr, 10, false));
}

// NameToNewText allocates the text itself, so its length is not limited by a caller's buffer.
TEST(NameTextTest, NewTextGrowsAndCutsAt4096) {
  const std::string longValue(300, 'a');
  const ASN1 medium = Tree(der::Seq({der::Rdn(kCommonName, der::Utf8String(longValue))}));
  wchar_t* text = nullptr;
  ASSERT_TRUE(NameToNewText(&medium, &text, false));
  EXPECT_EQ(std::wstring(text), L"CN=" + std::wstring(300, L'a'));

  // The old text is freed and replaced; a text beyond 4096 characters is cut.
  const ASN1 huge = Tree(der::Seq({der::Rdn(kCommonName, der::Utf8String(std::string(5000, 'b')))}));
  ASSERT_TRUE(NameToNewText(&huge, &text, false));
  // Text that would go past 4096 characters is cut below that length, and the call still succeeds.
  EXPECT_LT(std::wcslen(text), 4096u);
  // The caller owns the allocated text and releases it with std::free.
  std::free(text);

  EXPECT_FALSE(NameToNewText(nullptr, &text, false));
  EXPECT_FALSE(NameToNewText(&medium, nullptr, false));
}

TEST(NameMatchTest, ListedAttributes) {
  const PinList cnTest(Pairs{{L"CN", L"Test"}});
  // The Name holds exactly the listed CN, with an equal value.
  EXPECT_EQ(Match(der::Seq({der::Rdn(kCommonName, der::Utf8String("Test"))}), cnTest), 7);
  EXPECT_EQ(Match(der::Seq({der::Rdn(kOrganization, der::Utf8String("Example Org")),
                            der::Rdn(kCommonName, der::Utf8String("Test"))}),
                  cnTest),
            6);
  // Values are compared with case, so test differs from Test.
  EXPECT_EQ(Match(der::Seq({der::Rdn(kCommonName, der::Utf8String("test"))}), cnTest), 4);
  // A listed attribute that the Name lacks.
  const PinList two(Pairs{{L"CN", L"Test"}, {L"O", L"Example Org"}});
  EXPECT_EQ(Match(der::Seq({der::Rdn(kCommonName, der::Utf8String("Test"))}), two), 4);
  // A repeated attribute counts by its last occurrence.
  EXPECT_EQ(Match(der::Seq({der::Rdn(kCommonName, der::Utf8String("Test")),
                            der::Rdn(kCommonName, der::Utf8String("Other"))}),
                  cnTest),
            4);
  // Values are compared without quotes.
  const PinList comma(Pairs{{L"O", L"A, B"}});
  EXPECT_EQ(Match(der::Seq({der::Rdn(kOrganization, der::Utf8String("A, B"))}), comma), 7);
}

// In a pin list, an unknown attribute type is named by its dotted OID.
TEST(NameMatchTest, UnknownTypesGoByDottedOid) {
  const PinList byOid(Pairs{{L"1.2.3.4", L"x"}});
  EXPECT_EQ(Match(der::Seq({der::Rdn("1.2.3.4", der::Utf8String("x"))}), byOid), 7);
  const PinList byUnknown(Pairs{{L"OID.Unknown", L"x"}});
  // The printed label OID.Unknown does not match an unknown type.
  EXPECT_EQ(Match(der::Seq({der::Rdn("1.2.3.4", der::Utf8String("x"))}), byUnknown), 4);
}

// Null inputs, an empty pin list and an empty Name all give 1. Names that are broken inside give
// 2.
TEST(NameMatchTest, NothingToCompareAndMalformedNames) {
  const PinList cnTest(Pairs{{L"CN", L"Test"}});
  const PinList empty(Pairs{});
  const ASN1 name = Tree(StandardName());
  EXPECT_EQ(NameMatchAttributes(nullptr, cnTest.get()), 1);
  EXPECT_EQ(NameMatchAttributes(&name, nullptr), 1);
  EXPECT_EQ(NameMatchAttributes(&name, empty.get()), 1);
  EXPECT_EQ(Match(der::Seq({}), cnTest), 1);
  // An empty RDN, an attribute of one element, a value that does not convert.
  EXPECT_EQ(Match(der::Seq({der::Set({})}), cnTest), 2);
  // The attribute with only an OID, and the CN whose UTF-8 does not convert, are treated like the
  // empty RDN above.
  EXPECT_EQ(Match(der::Seq({der::Set({der::Seq({der::Oid(kCommonName)})})}), cnTest), 2);
  EXPECT_EQ(Match(der::Seq({der::Rdn(kCommonName, der::Utf8String("\xff"))}), cnTest), 2);
}

}  // namespace
