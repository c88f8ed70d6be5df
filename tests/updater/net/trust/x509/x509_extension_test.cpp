// X.509 extensions: generic decoding, the collection, the typed readers, general names and host-name patterns.
#include "updater/net/trust/x509/x509_extension.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pki/der_editor.h"
#include "tests/updater/net/trust/x509/x509_test_util.h"
#include "updater/net/trust/x509/general_name.h"

namespace {

namespace der = test::der;
using x509test::String;
using x509test::Tree;

// Builds one Extension element from an OID, a critical flag and an already encoded value, and
// hands its tree to X509Extension::Create; the result is an empty pointer whenever Create refuses
// the element.
CountedPtr<X509Extension> Make(const std::string& oid, const std::string& value,
                               bool critical = false) {
  return X509Extension::Create(Tree(der::Extension(oid, critical, value)));
}

// ---- Generic extension ----

TEST(X509ExtensionTest, DecodesOidCriticalFlagAndValue) {
  // The value is a SEQUENCE with no content. It is wrapped in an OCTET STRING, and with no flag
  // given the critical field is left out.
  CountedPtr<X509Extension> plain = Make("2.5.29.19", der::Seq({}));
  ASSERT_FALSE(plain.IsEmpty());
  EXPECT_STREQ(plain->GetOid(), "2.5.29.19");
  EXPECT_FALSE(plain->IsCritical());
  // GetValue returns the OCTET STRING element (tag 0x04), and its content is already parsed as a
  // single child, here the SEQUENCE (tag 0x30).
  EXPECT_EQ(plain->GetValue().GetTag(), 0x04);
  ASSERT_EQ(plain->GetValue().GetChildCount(), 1);
  EXPECT_EQ(plain->GetValue()[0].GetTag(), 0x30);

  CountedPtr<X509Extension> critical = Make("2.5.29.19", der::Seq({}), true);
  ASSERT_FALSE(critical.IsEmpty());
  EXPECT_TRUE(critical->IsCritical());
  // An explicit FALSE is allowed too.
  EXPECT_FALSE(X509Extension::Create(Tree(der::Seq({der::Oid("2.5.29.19"), der::Boolean(false),
                                                    der::OctetString(der::Seq({}))})))
                   .IsEmpty());
}

// Create must return an empty pointer for every case. The critical flag must be a one-octet DER
// BOOLEAN, so 01 and two-octet forms fail. The element count must be two or three. The value must
// hold exactly one complete DER element, with nothing after it.
TEST(X509ExtensionTest, RefusesMalformedExtensions) {
  const std::string oid = der::Oid("2.5.29.19");
  const std::string value = der::OctetString(der::Seq({}));
  struct Case {
    const char* what;
    std::string der;
  };
  const Case cases[] = {
      {"critical BOOLEAN 01", der::Seq({oid, der::Tlv(0x01, "\x01"), value})},
      {"critical BOOLEAN of two octets", der::Seq({oid, der::Tlv(0x01, "\xff\xff"), value})},
      {"BOOLEAN and no value", der::Seq({oid, der::Boolean(true)})},
      {"four elements", der::Seq({oid, der::Boolean(true), value, value})},
      {"one element", der::Seq({oid})},
      {"not a SEQUENCE", der::Set({oid, value})},
      {"OID not an OBJECT IDENTIFIER", der::Seq({der::Utf8String("2.5.29.19"), value})},
      {"value not an OCTET STRING", der::Seq({oid, der::BitString(der::Seq({}))})},
      {"empty value", der::Seq({oid, der::OctetString("")})},
      {"value that is not DER", der::Seq({oid, der::OctetString("\xff\xff")})},
      {"value with bytes after its element", der::Seq({oid, der::OctetString(der::Seq({}) + std::string(1, '\0'))})},
      {"value cut short", der::Seq({oid, der::OctetString("\x30\x05\x02\x01")})},
  };
  // The case label goes into the failure message, so a failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_TRUE(X509Extension::Create(Tree(c.der)).IsEmpty()) << c.what;
  }
}

TEST(X509ExtensionCollectionTest, KeepsOrderAndFindsTheFirstOfTwo) {
  const std::string first = der::Extension("2.5.29.19", false, der::Seq({der::Boolean(true)}));
  const std::string second = der::Extension("2.5.29.19", true, der::Seq({}));
  const std::string other = der::Extension("2.5.29.15", false, der::BitString("\x80", 7));
  CountedPtr<X509ExtensionCollection> list =
      X509ExtensionCollection::Create(Tree(der::Seq({first, second, other})));
  ASSERT_FALSE(list.IsEmpty());
  EXPECT_EQ(list->GetCount(), 3);
  // IndexOf gives the position of the first match. It returns -1 when no entry has the OID, and
  // also for a null OID.
  EXPECT_EQ(list->IndexOf("2.5.29.19"), 0);
  EXPECT_EQ(list->IndexOf("2.5.29.15"), 2);
  EXPECT_EQ(list->IndexOf("2.5.29.1"), -1);
  EXPECT_EQ(list->IndexOf(nullptr), -1);
  // Get returns the first of the two duplicates, which is the non-critical one.
  EXPECT_FALSE(list->Get("2.5.29.19")->IsCritical());
  EXPECT_TRUE(list->Contains("2.5.29.15"));

  // Set replaces the first with that OID, or appends; an empty pointer changes nothing.
  CountedPtr<X509Extension> eku = Make("2.5.29.37", der::Seq({der::Oid("1.3.6.1.5.5.7.3.1")}));
  EXPECT_TRUE(list->Set("2.5.29.19", eku));
  // The collection holds the very object it was given, since the pointers are equal, so a
  // replacement at index 0 keeps its position.
  EXPECT_EQ(list->GetAt(0).Get(), eku.Get());
  EXPECT_TRUE(list->Set("2.5.29.99", eku));
  EXPECT_EQ(list->GetCount(), 4);
  // Set still reports success when it is given an empty pointer, and the count stays at four.
  EXPECT_TRUE(list->Set("2.5.29.15", CountedPtr<X509Extension>()));
  EXPECT_EQ(list->GetCount(), 4);
  EXPECT_FALSE(list->SetAt(-1, eku));
  // SetAt past the end grows the list to index plus one, so 6 on a list of four gives seven. The
  // new slots before it hold empty pointers, as slot 5 shows.
  EXPECT_TRUE(list->SetAt(6, eku));
  EXPECT_EQ(list->GetCount(), 7);
  EXPECT_TRUE(list->GetAt(5).IsEmpty());
}

// A collection is all or nothing: one refused extension, or an outer SET instead of a SEQUENCE,
// gives an empty pointer.
TEST(X509ExtensionCollectionTest, OneBadExtensionFailsTheList) {
  const std::string good = der::Extension("2.5.29.19", false, der::Seq({}));
  // The bad entry's critical flag is the non-DER BOOLEAN 01, which X509Extension::Create rejects.
  const std::string bad = der::Seq({der::Oid("2.5.29.15"), der::Tlv(0x01, "\x01"),
                                    der::OctetString(der::BitString("\x80", 7))});
  EXPECT_TRUE(X509ExtensionCollection::Create(Tree(der::Seq({good, bad}))).IsEmpty());
  EXPECT_TRUE(X509ExtensionCollection::Create(Tree(der::Set({good}))).IsEmpty());
  // An empty SEQUENCE is valid input and gives a collection that exists but has a count of zero.
  CountedPtr<X509ExtensionCollection> none = X509ExtensionCollection::Create(Tree(der::Seq({})));
  ASSERT_FALSE(none.IsEmpty());
  EXPECT_EQ(none->GetCount(), 0);
}

// ---- Key usage ----

TEST(KeyUsageExtensionTest, ReadsNamedBits) {
  // Each row gives the BIT STRING value, whether DecodeValue should succeed, and the 16-bit usage
  // it should leave behind, even on failure.
  struct Case {
    const char* what;
    std::string value;
    bool decodes;
    uint16_t usage;
  };
  // The first data octet lands in the high byte of the usage and the second data octet in the low
  // byte. For example, 03 03 07 00 80 gives 0x0080. In the second octet only its top bit is
  // accepted: 80 01 fails but still leaves 0x8001 behind.
  const Case cases[] = {
      {"digitalSignature and keyEncipherment", der::Hex("03 02 05 A0"), true, 0xA000},
      {"digitalSignature in three octets", der::Hex("03 03 07 80 00"), true, 0x8000},
      {"decipherOnly", der::Hex("03 03 07 00 80"), true, 0x0080},
      {"another bit in the third octet", der::Hex("03 03 07 80 01"), false, 0x8001},
      {"keyCertSign and cRLSign", der::Hex("03 02 01 06"), true, 0x0600},
      {"no named bits", der::Hex("03 01 00"), true, 0},
      {"one octet with unused bits", der::Hex("03 01 05"), false, 0},
      {"four octets", der::Hex("03 04 00 80 00 00"), false, 0},
      {"unused bits above 7", der::Hex("03 02 08 80"), false, 0},
      {"not a BIT STRING", der::Hex("04 02 05 A0"), false, 0},
  };
  for (const Case& c : cases) {
    CountedPtr<X509Extension> generic = Make("2.5.29.15", c.value);
    ASSERT_FALSE(generic.IsEmpty()) << c.what;
    // The reader is built from the generic extension and counts as initialized before any decode.
    // Decoding happens only when DecodeValue is called.
    KeyUsageExtension usage(*generic);
    EXPECT_TRUE(usage.Initialized());
    EXPECT_EQ(usage.DecodeValue(), c.decodes) << c.what;
    EXPECT_EQ(usage.GetUsage(), c.usage) << c.what;
  }
}

TEST(KeyUsageExtensionTest, TakesItsOwnOidWhateverTheSource) {
  CountedPtr<X509Extension> generic = Make("1.2.3.4", der::Hex("03 02 05 A0"));
  KeyUsageExtension usage(*generic);
  EXPECT_STREQ(usage.GetOid(), "2.5.29.15");
  EXPECT_TRUE(usage.DecodeValue());
  EXPECT_EQ(usage.GetUsage(), 0xA000);
}

// ---- Basic constraints ----

TEST(BasicConstraintsExtensionTest, ReadsCaAndPathLength) {
  // A path length of -1 means none was read, both when the field is absent and in every failing
  // row.
  struct Case {
    const char* what;
    std::string value;
    bool decodes;
    bool ca;
    int32_t pathLength;
  };
  // Unlike the critical flag of the extension itself, a cA encoded as 01 is not refused here; it
  // only leaves IsCa false. A failure after a good cA still leaves IsCa true.
  const Case cases[] = {
      {"empty SEQUENCE", der::Seq({}), true, false, -1},
      {"cA TRUE", der::Seq({der::Boolean(true)}), true, true, -1},
      {"cA as 01 is not TRUE but no failure", der::Seq({der::Tlv(0x01, "\x01")}), true, false, -1},
      {"cA and path length 0", der::Seq({der::Boolean(true), der::Integer(0)}), true, true, 0},
      {"path length alone", der::Seq({der::Integer(5)}), true, false, 5},
      {"INTEGER followed by another element",
       der::Seq({der::Boolean(true), der::Integer(1), der::Integer(2)}), false, true, -1},
      {"cA of two octets", der::Seq({der::Tlv(0x01, "\xff\xff")}), false, false, -1},
      {"empty INTEGER", der::Seq({der::Boolean(true), der::Tlv(0x02, "")}), false, true, -1},
      {"path length not an INTEGER", der::Seq({der::Boolean(true), der::Utf8String("1")}), false,
       true, -1},
      {"not a SEQUENCE", der::Boolean(true), false, false, -1},
  };
  for (const Case& c : cases) {
    CountedPtr<X509Extension> generic = Make("2.5.29.19", c.value);
    ASSERT_FALSE(generic.IsEmpty()) << c.what;
    BasicConstraintsExtension constraints(*generic);
    EXPECT_EQ(constraints.DecodeValue(), c.decodes) << c.what;
    EXPECT_EQ(constraints.IsCa(), c.ca) << c.what;
    EXPECT_EQ(constraints.GetPathLength(), c.pathLength) << c.what;
  }
}

// ---- Extended key usage ----

TEST(ExtendedKeyUsageExtensionTest, AnyExtendedKeyUsageSatisfiesEveryIndex) {
  // Reads a list whose only purpose is the anyExtendedKeyUsage OID 2.5.29.37.0.
  CountedPtr<X509Extension> any = Make("2.5.29.37", der::Seq({der::Oid("2.5.29.37.0")}));
  ExtendedKeyUsageExtension anyUsage(*any);
  ASSERT_TRUE(anyUsage.DecodeValue());
  // With that OID present, HasUsage answers true for any index, including 9 and -1, which match no
  // listed purpose.
  for (int32_t index = 0; index <= 9; ++index) EXPECT_TRUE(anyUsage.HasUsage(index)) << index;
  EXPECT_TRUE(anyUsage.HasUsage(-1));

  // The list names the serverAuth and OCSPSigning purposes only.
  CountedPtr<X509Extension> server = Make(
      "2.5.29.37", der::Seq({der::Oid("1.3.6.1.5.5.7.3.1"), der::Oid("1.3.6.1.5.5.7.3.9")}));
  ExtendedKeyUsageExtension serverUsage(*server);
  ASSERT_TRUE(serverUsage.DecodeValue());
  EXPECT_TRUE(serverUsage.HasUsage(kUsageServerAuth));
  EXPECT_TRUE(serverUsage.HasUsage(kUsageOcspSigning));
  EXPECT_FALSE(serverUsage.HasUsage(kUsageCodeSigning));
  // Without the any-usage OID, an index outside the known purposes answers false.
  EXPECT_FALSE(serverUsage.HasUsage(9));
  EXPECT_FALSE(serverUsage.HasUsage(-1));
}

// An empty purpose list still decodes, but it grants no usage.
TEST(ExtendedKeyUsageExtensionTest, EmptyBadAndForeignLists) {
  CountedPtr<X509Extension> empty = Make("2.5.29.37", der::Seq({}));
  ExtendedKeyUsageExtension none(*empty);
  EXPECT_TRUE(none.DecodeValue());
  EXPECT_FALSE(none.HasUsage(kUsageServerAuth));

  // A bad entry fails the decode; the purposes read before it still answer.
  CountedPtr<X509Extension> bad = Make(
      "2.5.29.37", der::Seq({der::Oid("1.3.6.1.5.5.7.3.3"), der::Utf8String("x"),
                             der::Oid("1.3.6.1.5.5.7.3.1")}));
  // Decoding stops at the UTF8String. The code-signing purpose before it is kept, and the
  // server-auth purpose after it is never read.
  ExtendedKeyUsageExtension partial(*bad);
  EXPECT_FALSE(partial.DecodeValue());
  EXPECT_TRUE(partial.HasUsage(kUsageCodeSigning));
  EXPECT_FALSE(partial.HasUsage(kUsageServerAuth));

  // Only the extended key usage extension is read as one.
  CountedPtr<X509Extension> foreign = Make("2.5.29.99", der::Seq({der::Oid("2.5.29.37.0")}));
  ExtendedKeyUsageExtension wrongOid(*foreign);
  EXPECT_FALSE(wrongOid.DecodeValue());
  EXPECT_FALSE(wrongOid.HasUsage(kUsageServerAuth));
}

// ---- Key identifiers ----

TEST(KeyIdentifierExtensionTest, AuthorityKeyIdentifierForms) {
  ByteArray id;
  // Context tag 0x80 is keyIdentifier [0]. The authority key identifier reader decodes at
  // construction, which Decoded then reports.
  CountedPtr<X509Extension> withKey =
      Make("2.5.29.35", der::Seq({der::Tlv(0x80, "\x01\x02\x03")}));
  AuthorityKeyIdentifierExtension key(*withKey);
  EXPECT_TRUE(key.Decoded());
  ASSERT_TRUE(key.GetKeyIdentifier(id));
  EXPECT_EQ(String(id), "\x01\x02\x03");

  // Issuer and serial only: decodes, but gives no key identifier.
  CountedPtr<X509Extension> issuerSerial = Make(
      "2.5.29.35", der::Seq({der::Tlv(0xA1, der::Tlv(0xA4, der::Seq({}))), der::Tlv(0x82, "\x07")}));
  // [1] authorityCertIssuer and [2] serial without [0]: Decoded is true, but GetKeyIdentifier
  // returns false and leaves no identifier.
  AuthorityKeyIdentifierExtension noKey(*issuerSerial);
  EXPECT_TRUE(noKey.Decoded());
  EXPECT_FALSE(noKey.GetKeyIdentifier(id));

  struct Case {
    const char* what;
    std::string value;
  };
  // Each value must fail both Decoded and GetKeyIdentifier. The failures are an empty SEQUENCE,
  // more than three fields, a tag other than [0] to [2], a zero-length key identifier, and a value
  // that is not a SEQUENCE.
  const Case bad[] = {
      {"no element", der::Seq({})},
      {"four elements", der::Seq({der::Tlv(0x80, "\x01"), der::Tlv(0x82, "\x01"),
                                  der::Tlv(0x82, "\x01"), der::Tlv(0x82, "\x01")})},
      {"unknown tag after the key", der::Seq({der::Tlv(0x80, "\x01"), der::Tlv(0x83, "\x01")})},
      {"empty key identifier", der::Seq({der::Tlv(0x80, "")})},
      {"not a SEQUENCE", der::OctetString("\x01")},
  };
  for (const Case& c : bad) {
    AuthorityKeyIdentifierExtension reader(*Make("2.5.29.35", c.value));
    EXPECT_FALSE(reader.Decoded()) << c.what;
    EXPECT_FALSE(reader.GetKeyIdentifier(id)) << c.what;
  }
}

// The subject key identifier's value is a bare OCTET STRING, and its content octets are returned
// as the identifier.
TEST(KeyIdentifierExtensionTest, SubjectKeyIdentifierAndForeignOids) {
  ByteArray id;
  SubjectKeyIdentifierExtension good(*Make("2.5.29.14", der::OctetString("\xAA\xBB")));
  ASSERT_TRUE(good.GetKeyIdentifier(id));
  EXPECT_EQ(String(id), "\xAA\xBB");
  // A zero-length identifier is refused, just as for the authority form.
  SubjectKeyIdentifierExtension empty(*Make("2.5.29.14", der::OctetString("")));
  EXPECT_FALSE(empty.Decoded());
  EXPECT_FALSE(empty.GetKeyIdentifier(id));
  // Each reader accepts only its own OID.
  SubjectKeyIdentifierExtension foreign(*Make("2.5.29.35", der::OctetString("\xAA")));
  EXPECT_FALSE(foreign.Decoded());
  EXPECT_FALSE(foreign.GetKeyIdentifier(id));
  AuthorityKeyIdentifierExtension foreignAki(*Make("2.5.29.14", der::Seq({der::Tlv(0x80, "\x01")})));
  EXPECT_FALSE(foreignAki.GetKeyIdentifier(id));
}

// ---- CRL distribution points ----

TEST(CRLDistributionPointsExtensionTest, ReadsFullNames) {
  // One DistributionPoint: distributionPoint [0] wraps fullName [0], which holds two
  // uniformResourceIdentifier [6] names.
  const std::string point = der::Seq({der::Tlv(
      0xA0, der::Tlv(0xA0, der::Tlv(0x86, "http://crl.skerry.example/a.crl") +
                               der::Tlv(0x86, "http://crl.skerry.example/b.crl")))});
  CRLDistributionPointsExtension points(*Make("2.5.29.31", der::Seq({point})));
  ASSERT_TRUE(points.Decoded());
  // GetPoints has one entry per DistributionPoint in the SEQUENCE, and each entry lists the names
  // of its fullName.
  ASSERT_EQ(points.GetPoints().Count(), 1);
  const auto& names = points.GetPoints()[0]->GetNames();
  ASSERT_EQ(names.Count(), 2);
  EXPECT_STREQ(names[1]->GetText(), "http://crl.skerry.example/b.crl");
  EXPECT_EQ(names[1]->GetType(), kGeneralNameUri);

  // A point with only nameRelativeToCRLIssuer [1] has no full name.
  const std::string relative = der::Seq({der::Tlv(0xA0, der::Tlv(0xA1, der::Seq({})))});
  // One point lacking a fullName fails the whole decode.
  CRLDistributionPointsExtension failing(*Make("2.5.29.31", der::Seq({point, relative})));
  EXPECT_FALSE(failing.Decoded());
  // A failed decode still keeps one slot per point: the good first point stays, and the point that
  // failed is a null entry.
  ASSERT_EQ(failing.GetPoints().Count(), 2);
  EXPECT_NE(failing.GetPoints()[0], nullptr);
  EXPECT_EQ(failing.GetPoints()[1], nullptr);

  // An empty SEQUENCE of points decodes successfully.
  CRLDistributionPointsExtension empty(*Make("2.5.29.31", der::Seq({})));
  EXPECT_TRUE(empty.Decoded());
}

// ---- General names and host names ----

TEST(GeneralNameTest, Forms) {
  // Type is the GeneralName context tag number: 1 for e-mail, 2 for DNS, 6 for URI and 7 for IP.
  // It is -1 for forms that are not read.
  struct Case {
    const char* what;
    std::string element;
    bool decodes;
    int32_t type;
    std::string text;
  };
  // An IP address is printed as dotted decimal for 4 octets, or as eight four-digit lower-case hex
  // groups without zero compression for 16 octets. Other lengths fail, but the type is still set.
  // Unsupported forms leave the type at -1 and the text null.
  const Case cases[] = {
      {"IPv4", der::Tlv(0x87, der::Hex("7F 00 00 01")), true, 7, "127.0.0.1"},
      {"IPv6 loopback", der::Tlv(0x87, der::Hex("00000000000000000000000000000001")), true, 7,
       "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"IPv6 groups in lower case",
       der::Tlv(0x87, der::Hex("20010DB8ABCD00000000000000000001")), true, 7,
       "2001:0db8:abcd:0000:0000:0000:0000:0001"},
      {"address of five octets", der::Tlv(0x87, der::Hex("7F 00 00 01 02")), false, 7, "<none>"},
      {"DNS name", der::Tlv(0x82, "x.b.c"), true, 2, "x.b.c"},
      {"a zero octet ends the text", der::Tlv(0x82, std::string("a.b\0.evil", 9)), true, 2, "a.b"},
      {"e-mail", der::Tlv(0x81, "a@b.example"), true, 1, "a@b.example"},
      {"URI", der::Tlv(0x86, "http://a.example/"), true, 6, "http://a.example/"},
      {"empty DNS name", der::Tlv(0x82, ""), false, 2, "<none>"},
      {"directoryName", der::Tlv(0xA4, der::Seq({})), false, -1, "<none>"},
      {"otherName", der::Tlv(0xA0, der::Oid("1.2.3") + der::Tlv(0xA0, der::Utf8String("x"))),
       false, -1, "<none>"},
      {"registeredID", der::Tlv(0x88, "\x2A\x03"), false, -1, "<none>"},
  };
  // A fresh GeneralName is used for each row, so nothing from an earlier case carries over.
  for (const Case& c : cases) {
    GeneralName name;
    EXPECT_EQ(name.Decode(Tree(c.element)), c.decodes) << c.what;
    EXPECT_EQ(name.GetType(), c.type) << c.what;
    EXPECT_EQ(name.GetText() != nullptr ? std::string(name.GetText()) : "<none>", c.text) << c.what;
  }
}

// ReadGeneralNames stops at the first name it cannot read and reports failure.
TEST(GeneralNameTest, DirectoryNameFailsTheWholeList) {
  DistributionPoint list;
  const std::string names = der::Seq({der::Tlv(0x82, "a.example"), der::Tlv(0xA4, der::Seq({})),
                                      der::Tlv(0x82, "b.example")});
  EXPECT_FALSE(list.ReadGeneralNames(Tree(names)));
  // The name read before the bad one stays.
  ASSERT_EQ(list.GetNames().Count(), 1);
  EXPECT_STREQ(list.GetNames()[0]->GetText(), "a.example");

  // A SEQUENCE with no names is also a failure, so at least one name is required.
  DistributionPoint empty;
  EXPECT_FALSE(empty.ReadGeneralNames(Tree(der::Seq({}))));
}

// Matches compares according to the name's form: host-name pattern rules for DNS names, and the
// printed text for IP addresses.
TEST(GeneralNameTest, MatchesByForm) {
  GeneralName dns;
  ASSERT_TRUE(dns.Decode(Tree(der::Tlv(0x82, "*.b.c"))));
  // The wildcard stands for exactly one label, so b.c alone does not match.
  EXPECT_TRUE(dns.Matches("x.b.c"));
  EXPECT_FALSE(dns.Matches("b.c"));
  GeneralName ip;
  ASSERT_TRUE(ip.Decode(Tree(der::Tlv(0x87, der::Hex("7F 00 00 01")))));
  EXPECT_TRUE(ip.Matches("127.0.0.1"));
  EXPECT_FALSE(ip.Matches("127.000.0.1"));
  EXPECT_FALSE(ip.Matches(nullptr));
}

// A valid pattern has at least two labels and no empty labels, so a leading, trailing or doubled
// dot fails. A * may stand only as the entire leftmost label, and it needs at least two labels
// after it, which is why *.c fails.
TEST(HostNameTest, Patterns) {
  struct Case {
    const char* pattern;
    bool valid;
  };
  const Case cases[] = {
      {"*.b.c", true},   {"x.b.c", true},   {"b.c", true},    {"*.c", false},
      {"a*.b.c", false}, {"*", false},      {"*x.b.c", false}, {"x.*.c", false},
      {"", false},       {".b.c", false},   {"b..c", false},  {"b.c.", false},
      {"bc", false},     {"*..c", false},
  };
  // A null pattern is invalid, like an empty one.
  for (const Case& c : cases) EXPECT_EQ(IsValidHostPattern(c.pattern), c.valid) << c.pattern;
  EXPECT_FALSE(IsValidHostPattern(nullptr));
}

// MatchHostName is a whole-name comparison that ignores ASCII case. The wildcard covers exactly
// one non-empty leftmost label, and an invalid pattern such as *.c, a*.b.c or * never matches.
TEST(HostNameTest, Matching) {
  struct Case {
    const char* host;
    const char* pattern;
    bool matches;
  };
  // The rows cover extra or missing labels on either side, an empty host, a suffix that only looks
  // similar (x.b.cc), and patterns that IsValidHostPattern rejects.
  const Case cases[] = {
      {"x.b.c", "*.b.c", true},
      {"X.b.c", "*.b.c", true},
      {"x.B.c", "*.b.c", true},  // host names compare without regard to ASCII case
      {"long-label.b.c", "*.b.c", true},
      {"b.c", "*.b.c", false},
      {"a.x.b.c", "*.b.c", false},
      {".b.c", "*.b.c", false},
      {"x.b.c.d", "*.b.c", false},
      {"x.b", "*.b.c", false},
      {"x", "*.b.c", false},
      {"", "*.b.c", false},
      {"x.b.c", "x.b.c", true},
      {"X.B.C", "x.b.c", true},
      {"y.b.c", "x.b.c", false},
      {"x.b.cc", "x.b.c", false},
      {"x.c", "*.c", false},
      {"x.b.c", "a*.b.c", false},
      {"x", "*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchHostName(c.host, c.pattern), c.matches) << c.host << " vs " << c.pattern;
  }
  // A null host or a null pattern never matches.
  EXPECT_FALSE(MatchHostName(nullptr, "x.b.c"));
  EXPECT_FALSE(MatchHostName("x.b.c", nullptr));
}

}  // namespace
