// CertificateTrustList: reading list contents made by the trust-list maker; bad shapes one per line; every cut of a good list.
#include "updater/net/trust/x509/certificate_trust_list.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/hash/hash_algorithm.h"
#include "tests/support/pki/der_editor.h"
#include "tests/support/pki/trust_list_maker.h"
#include "tests/updater/net/trust/x509/x509_test_util.h"

namespace {

namespace der = test::der;
using test::TrustListContent;
using test::TrustListContentWrapper;
using x509test::Bytes;
using x509test::String;

// Success is judged only by whether Create filled `list`; the tests treat an empty pointer as a
// refused input and never look at a return value.
CountedPtr<CertificateTrustList> Read(const std::string& wrapper) {
  CountedPtr<CertificateTrustList> list;
  CertificateTrustList::Create(list, Bytes(wrapper));
  return list;
}

// Subject i is idLength copies of the letter 'A' + i, so WithSubjects(3, 32) gives 32 'A's, 32
// 'B's and 32 'C's; distinct letters let the tests check order.
TrustListContent WithSubjects(size_t count, size_t idLength) {
  TrustListContent content;
  for (size_t i = 0; i < count; ++i) content.subjects.push_back(std::string(idLength, char('A' + i)));
  return content;
}

// The default content names SHA-256, so the identifiers are 32 bytes long; the 20-byte case in
// BadListsFail shows the length must fit the algorithm.
TEST(CertificateTrustListTest, ReadsAlgorithmAndSubjectsInOrder) {
  const CountedPtr<CertificateTrustList> list = Read(TrustListContentWrapper(WithSubjects(3, 32)));
  ASSERT_FALSE(list.IsEmpty());
  EXPECT_EQ(list->GetSubjectAlgorithm(), kHashIdSha256);
  ASSERT_EQ(list->GetSubjectCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(String(list->GetSubject(i)), std::string(32, char('A' + i)));
}

TEST(CertificateTrustListTest, OptionalElementsMayBePresentOrAbsent) {
  struct Case {
    const char* what;
    bool version, listIdentifier, sequenceNumber, nextUpdate, extensions;
  };
  const Case cases[] = {
      {"every optional element", true, true, true, true, true},
      {"none of them", false, false, false, false, false},
      {"no next update", true, false, true, false, false},
      {"next update only", false, false, false, true, false},
      {"extensions without next update", true, true, false, false, true},
  };
  // Every case uses 20-byte identifiers, so the algorithm is switched to SHA-1 to keep the lengths
  // valid while only the optional elements change.
  for (const Case& c : cases) {
    TrustListContent content = WithSubjects(2, 20);
    content.subjectAlgorithmOid = test::kOidSha1;
    content.withVersion = c.version;
    content.withListIdentifier = c.listIdentifier;
    content.withSequenceNumber = c.sequenceNumber;
    content.withNextUpdate = c.nextUpdate;
    content.withExtensions = c.extensions;
    const CountedPtr<CertificateTrustList> list = Read(TrustListContentWrapper(content));
    ASSERT_FALSE(list.IsEmpty()) << c.what;
    EXPECT_EQ(list->GetSubjectAlgorithm(), kHashIdSha1) << c.what;
    EXPECT_EQ(list->GetSubjectCount(), 2) << c.what;
  }
}

// A missing trustedSubjects element and an empty one must both read as a list with no identifiers,
// not as a failure.
TEST(CertificateTrustListTest, NoSubjectsGiveZeroIdentifiers) {
  TrustListContent absent;
  absent.withSubjects = false;
  CountedPtr<CertificateTrustList> list = Read(TrustListContentWrapper(absent));
  ASSERT_FALSE(list.IsEmpty());
  EXPECT_EQ(list->GetSubjectCount(), 0);

  TrustListContent empty;  // an empty trustedSubjects SEQUENCE
  list = Read(TrustListContentWrapper(empty));
  ASSERT_FALSE(list.IsEmpty());
  EXPECT_EQ(list->GetSubjectCount(), 0);

  // Without subjects the algorithm needs no digest; MD5 is only named.
  absent.subjectAlgorithmOid = test::kOidMd5;
  // Extensions are added as well, so acceptance does not depend on the list being minimal.
  absent.withExtensions = true;
  EXPECT_FALSE(Read(TrustListContentWrapper(absent)).IsEmpty());
}

TEST(CertificateTrustListTest, BadListsFail) {
  const std::string time = der::UtcTime("300101000000Z");
  const std::string usage = der::Seq({der::Oid("1.3.6.1.5.5.7.3.1")});
  const std::string sha256 = der::Seq({der::Oid(test::kOidSha256)});
  const std::string subject32 = der::Seq({der::OctetString(std::string(32, 'x'))});
  // Builds the outer shape by hand: a [0] element (tag 0xA0) holding one OCTET STRING whose bytes
  // are the content SEQUENCE.
  auto wrap = [](const std::string& sequence) {
    return der::Tlv(0xA0, der::OctetString(sequence));
  };
  // 16-byte identifiers fit MD5's digest size, so this case fails because MD5 is refused once
  // there are subjects, not because of a length mismatch.
  TrustListContent md5 = WithSubjects(1, 16);
  md5.subjectAlgorithmOid = test::kOidMd5;
  TrustListContent afterExtensions = WithSubjects(1, 32);
  afterExtensions.withExtensions = true;
  // An INTEGER after the extensions must be refused, since nothing may follow them.
  afterExtensions.afterEverything = der::Integer(1);
  TrustListContent twoAfterSubjects = WithSubjects(1, 32);
  // One trailing [0] element is not enough to cause a refusal here; two of them must be.
  twoAfterSubjects.afterEverything = der::Tlv(0xA0, "") + der::Tlv(0xA0, "");

  struct Case {
    const char* what;
    std::string wrapper;
  };
  const Case cases[] = {
      {"SHA-256 algorithm with a 20-byte identifier", TrustListContentWrapper(WithSubjects(1, 20))},
      {"one of two identifiers too long", [] {
         TrustListContent c = WithSubjects(2, 32);
         // The second identifier grows to 33 bytes while the first stays valid, so every
         // identifier must be checked, not just the first.
         c.subjects[1] += "!";
         return TrustListContentWrapper(c);
       }()},
      {"MD5 algorithm with subjects", TrustListContentWrapper(md5)},
      {"an element after the extensions", TrustListContentWrapper(afterExtensions)},
      {"two [0] elements after the subjects", TrustListContentWrapper(twoAfterSubjects)},
      {"an INTEGER after the subjects", wrap(der::Seq({usage, time, sha256, der::Seq({subject32}),
                                                       der::Integer(3)}))},
      {"unknown subject algorithm", wrap(der::Seq({usage, time, der::Seq({der::Oid("1.2.3.4")})}))},
      {"algorithm without an OID", wrap(der::Seq({usage, time, der::Seq({der::Integer(5)})}))},
      {"no subject usage", wrap(der::Seq({der::Integer(1), time, sha256}))},
      {"no this update", wrap(der::Seq({usage, der::Integer(7), sha256}))},
      {"sequence number as last element", wrap(der::Seq({usage, der::OctetString("id"),
                                                         der::Integer(7)}))},
      {"no subject algorithm", wrap(der::Seq({usage, time, time}))},
      {"two elements only", wrap(der::Seq({usage, time}))},
      {"subject not a SEQUENCE", wrap(der::Seq({usage, time, sha256,
                                                der::Seq({der::OctetString(std::string(32, 'x'))})}))},
      {"identifier not an OCTET STRING", wrap(der::Seq({usage, time, sha256,
                                                        der::Seq({der::Seq({der::Integer(1)})})}))},
      {"empty subject", wrap(der::Seq({usage, time, sha256, der::Seq({der::Seq({})})}))},
      {"content not a SEQUENCE", wrap(der::Set({usage, time, sha256}))},
      {"wrapper not [0]", der::Tlv(0xA1, der::OctetString(der::Seq({usage, time, sha256})))},
      {"two children in the wrapper", der::Tlv(0xA0, der::OctetString(der::Seq({usage, time, sha256})) +
                                                         der::OctetString(""))},
      {"child not an OCTET STRING", der::Tlv(0xA0, der::Seq({usage, time, sha256}))},
      {"bytes after the content SEQUENCE", wrap(der::Seq({usage, time, sha256}) + der::Integer(0))},
      {"bytes after the wrapper", wrap(der::Seq({usage, time, sha256})) + std::string(1, '\0')},
      {"empty input", ""},
  };
  // Each malformed input must leave the pointer empty; the case label is printed with any failure.
  for (const Case& c : cases) EXPECT_TRUE(Read(c.wrapper).IsEmpty()) << c.what;
  // The shortest good list, for contrast with the cases above.
  EXPECT_FALSE(Read(wrap(der::Seq({usage, time, sha256}))).IsEmpty());
}

// No strict prefix of a valid list may be accepted, starting from the empty string; a decoder that
// reads past a cut length or takes the input as finished too soon would fail here.
TEST(CertificateTrustListTest, EveryCutOfAGoodListFails) {
  TrustListContent content = WithSubjects(2, 32);
  // The optional identifier and extensions are turned on so the cuts also land inside these
  // elements.
  content.withListIdentifier = true;
  content.withExtensions = true;
  const std::string good = TrustListContentWrapper(content);
  ASSERT_FALSE(Read(good).IsEmpty());
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_TRUE(Read(good.substr(0, n)).IsEmpty()) << "cut at " << n;
  }
}

}  // namespace
