// Support-policy evaluation: the policy of the product's version line, the dates of newer builds of that line, and the host's operating-system version asked once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/updater/repository/client_fixture.h"
#include "updater/engine/support/api_strings.h"
#include "updater/engine/support/engine_reports.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/support_policy_lookup.h"

namespace repotest {
namespace {

// Byte offsets of the four date strings inside SUPPORT_STATUS, in the order full, limited,
// extended, end; Dates() and SetDates() walk this order, which matches the "full-", "limited-",
// "extended-" and "end-" prefixes that Vorn writes.
constexpr size_t kDateOffsets[] = {
    offsetof(SUPPORT_STATUS, fullSupportStartDate), offsetof(SUPPORT_STATUS, limitedSupportStartDate),
    offsetof(SUPPORT_STATUS, extendedSupportStartDate), offsetof(SUPPORT_STATUS, endOfSupportDate)};

// The block as the host hands it over: empty strings with a table, numbers 0.
struct StatusBlock {
  // Each of the four strings is set up empty with the default allocator table, reached by its byte
  // offset through WithAlignedCopy rather than by member name.
  StatusBlock() {
    for (size_t offset : kDateOffsets) {
      WithAlignedCopy<ApiString>(bytes() + offset, [](ApiString* s) {
        ApiStringInitEmpty(s, DefaultAllocatorTable());
      });
    }
  }
  // Releases the four strings the constructor set up, together with any text that SetDates or the
  // evaluation assigned to them.
  ~StatusBlock() {
    for (size_t offset : kDateOffsets) {
      WithAlignedCopy<ApiString>(bytes() + offset, [](ApiString* s) { ApiStringRelease(s); });
    }
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(&info); }
  // Reads the four strings back in kDateOffsets order, so the result can be compared against a
  // four-element vector.
  std::vector<std::string> Dates() {
    std::vector<std::string> dates;
    for (size_t offset : kDateOffsets) dates.push_back(ReadApiStringAt(bytes() + offset));
    return dates;
  }
  // Gives all four strings the same text, so a case can see whether the evaluation overwrote them,
  // for example "kept" surviving when no policy matches.
  void SetDates(const std::string& text) {
    for (size_t offset : kDateOffsets) {
      WithAlignedCopy<ApiString>(bytes() + offset, [&](ApiString* s) {
        ApiStringAssign(s, text.size(), text.data());
      });
    }
  }

  // Value-initialised, so every number starts at 0 before the constructor body sets up the
  // strings.
  SUPPORT_STATUS info{};
};

// Wraps the given members in braces to form one policy object.
std::string Policy(const std::string& members) { return "{" + members + "}"; }
// Builds a "vorn_support" member whose four dates carry the tag, for example tag "16.1" gives
// "full-16.1" through "end-16.1", with eligibility true and category 42; the last date is read
// from the key "end_of_support_end_date".
std::string Vorn(const std::string& tag) {
  return R"("vorn_support": {"full_support_start_date": "full-)" + tag +
         R"(", "limited_support_start_date": "limited-)" + tag +
         R"(", "extended_support_start_date": "extended-)" + tag +
         R"(", "end_of_support_end_date": "end-)" + tag +
         R"(", "eligible_for_extended_support": true, "policy_category_id": 42})";
}
// Joins the objects with ", " inside {"support_policies": [...]} and parses the text with
// ReadSupportPolicies; an empty list yields an empty array.
std::vector<SupportPolicy> Policies(const std::vector<std::string>& policies) {
  std::string text = R"({"support_policies": [)";
  for (size_t i = 0; i < policies.size(); ++i) text += (i ? ", " : "") + policies[i];
  text += "]}";
  return ReadSupportPolicies(text.size(), text.c_str());
}

class SupportPolicyEvaluationTest : public RepositoryClientBench {};

TEST_F(SupportPolicyEvaluationTest, ThePolicyOfTheVersionLine) {
  const std::string major16 = Policy(R"("major_version": 16, )" + Vorn("16"));
  const std::string minor16_1 = Policy(R"("major_version": 16, "minor_version": 1, )" + Vorn("16.1"));
  struct Case {
    const char* what;
    std::vector<std::string> policies;
    int64_t product;
    const char* tag;  // null: no policy, the block unchanged
    uint8_t exact;
  };
  // In the 32768 case the product major 40000 is read back as a signed 16-bit number, 40000 -
  // 65536 = -25536, so only the policy written with -25536 matches.
  const Case cases[] = {
      {"major and minor win wherever they stand", {major16, minor16_1}, V4(16, 1, 3, 4), "16.1", 1},
      {"major only as the fallback", {major16, minor16_1}, V4(16, 2, 0, 0), "16", 0},
      {"a minor policy never serves another minor", {minor16_1}, V4(16, 2, 0, 0), nullptr, 0},
      {"the first of equals",
       {minor16_1, Policy(R"("major_version": 16, "minor_version": 1, )" + Vorn("second"))},
       V4(16, 1, 0, 0), "16.1", 1},
      {"a minor without major never matches", {Policy(R"("minor_version": 1, )" + Vorn("x"))},
       V4(16, 1, 0, 0), nullptr, 0},
      {"a major of 32768 and more is negative",
       {Policy(R"("major_version": 40000, )" + Vorn("pos")),
        Policy(R"("major_version": -25536, )" + Vorn("neg"))},
       V4(40000, 0, 0, 0), "neg", 0},
      {"no policies", {}, V4(16, 1, 0, 0), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusBlock block;
    // The block is seeded with "kept", category 7 and flag 9, so a case without a match can show
    // that nothing was written.
    block.SetDates("kept");
    block.info.policyCategoryId = 7;
    block.info.matchedByMinor = 9;
    auto client = MakeClient();
    // No applications are passed, so only the policy fields of the block are exercised here.
    client->EvaluateSupportPolicy({}, Policies(c.policies), c.product, &block.info);
    if (c.tag == nullptr) {
      EXPECT_EQ(block.Dates(), std::vector<std::string>(4, "kept"));
      EXPECT_EQ(block.info.policyCategoryId, 7);
      EXPECT_EQ(block.info.matchedByMinor, 9);
      continue;
    }
    const std::string tag = c.tag;
    EXPECT_EQ(block.Dates(), (std::vector<std::string>{"full-" + tag, "limited-" + tag,
                                                       "extended-" + tag, "end-" + tag}));
    EXPECT_EQ(block.info.eligibleForExtendedSupport, 1);
    EXPECT_EQ(block.info.policyCategoryId, 42);
    // The flag is 1 when the policy matched on both major and minor, and 0 when it matched through
    // the major-only fallback.
    EXPECT_EQ(block.info.matchedByMinor, c.exact);
  }
}

TEST_F(SupportPolicyEvaluationTest, SupportBlockMembersOfAFoundPolicy) {
  auto client = MakeClient();
  {
    // Without a support block only the exact-match flag is written.
    StatusBlock block;
    block.SetDates("kept");
    block.info.eligibleForExtendedSupport = 1;
    // The policy has a major but no support block; the dates and the eligibility flag must keep
    // the values seeded just above.
    client->EvaluateSupportPolicy({}, Policies({Policy(R"("major_version": 3)")}), V4(3, 0, 0, 0),
                                  &block.info);
    EXPECT_EQ(block.Dates(), std::vector<std::string>(4, "kept"));
    EXPECT_EQ(block.info.eligibleForExtendedSupport, 1);
    EXPECT_EQ(block.info.matchedByMinor, 0);
  }
  {
    // An empty support block clears the four texts, the flag and the category.
    StatusBlock block;
    block.SetDates("kept");
    block.info.eligibleForExtendedSupport = 1;
    block.info.policyCategoryId = 5;
    // An empty "vorn_support" object still counts as a found policy, and its missing members read
    // as empty texts and zeros.
    client->EvaluateSupportPolicy(
        {}, Policies({Policy(R"("major_version": 3, "minor_version": 0, "vorn_support": {})")}),
        V4(3, 0, 0, 0), &block.info);
    EXPECT_EQ(block.Dates(), std::vector<std::string>(4, ""));
    EXPECT_EQ(block.info.eligibleForExtendedSupport, 0);
    EXPECT_EQ(block.info.policyCategoryId, 0);
    EXPECT_EQ(block.info.matchedByMinor, 1);
  }
}

// Fills only the fields the newer-build check reads; format 9 is the default, and format 10 also
// counts as an accepted installer.
ApplicationInfo Build(int64_t versionId, int64_t severity, int64_t releaseDate, int64_t date,
                      int32_t format = 9) {
  ApplicationInfo a;
  a.version_id = versionId;
  a.severity = severity;
  a.release_date = releaseDate;
  a.date = date;
  a.format = format;
  return a;
}

TEST_F(SupportPolicyEvaluationTest, EarliestNewerBuildsOfTheSameLineBySeverity) {
  const std::vector<ApplicationInfo> applications = {
      Build(V4(16, 1, 7, 0), 1, 200, 0),
      Build(V4(16, 1, 6, 0), 3, 0, 150),
      Build(V4(16, 1, 8, 0), 8, 300, 0),
      Build(V4(16, 2, 0, 0), 9, 50, 0),       // another line
      Build(V4(16, 1, 5, 0), 1, 10, 0),       // the product itself
      Build(V4(16, 1, 9, 0), 1, 20, 0, 77),   // a format nobody uses
      Build(V4(16, 1, 9, 0), 6, 400, 0, 10),  // an accepted installer
  };
  StatusBlock block;
  auto client = MakeClient();
  client->EvaluateSupportPolicy(applications, {}, V4(16, 1, 5, 0), &block.info);
  EXPECT_EQ(block.info.newerRegularDate, 150);
  EXPECT_EQ(block.info.newerUrgentDate, 300);
  EXPECT_EQ(block.info.newerNeedsNewerOs, 0);

  // Severity 5 is the last regular one.
  StatusBlock edge;
  // Two builds of equal version split at the boundary: severity 5 counts as regular (90) and
  // severity 6 as urgent (80).
  client->EvaluateSupportPolicy({Build(V4(16, 1, 6, 0), 5, 90, 0), Build(V4(16, 1, 6, 0), 6, 80, 0)},
                                {}, V4(16, 1, 5, 0), &edge.info);
  EXPECT_EQ(edge.info.newerRegularDate, 90);
  EXPECT_EQ(edge.info.newerUrgentDate, 80);
}

// The operating-system version is asked once per process, so each of these
// runs in a child process of its own.
class SupportOsVersionTest : public SupportPolicyEvaluationTest {
 protected:
  // The threadsafe style re-runs the test binary for each child, so every child starts with no
  // cached system version.
  SupportOsVersionTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // A severity-1 build whose dependencies list two system entries; only the second one carries a
  // lower bound.
  static ApplicationInfo NeedsOs(int64_t versionId, int64_t versionFrom, int64_t releaseDate) {
    ApplicationInfo a = Build(versionId, 1, releaseDate, 0);
    DependencyInfo dependencies;
    OsRequirement any;  // an entry without a lower bound is passed over
    dependencies.os.push_back(any);
    OsRequirement bound;
    bound.version_from = versionFrom;
    dependencies.os.push_back(bound);
    a.dependencies = dependencies;
    return a;
  }
};

// The host reports 100. Build 16.1.9 needs 200, which sets the flag, and its date of 10 is
// dropped. Build 16.1.7 needs exactly 100, which passes, so with 16.1.8 at 500 the earliest
// regular date is 300. The second evaluation sets the flag for another line without recording its
// date, and the host is asked only once across both evaluations.
TEST_F(SupportOsVersionTest, AnApplicationNeedingANewerSystemSetsTheFlagAndItsDatesAreIgnored) {
  EXPECT_EXIT(
      {
        host.answerOsInfo = true;
        host.osInfo.osVersion = 100;
        StatusBlock block;
        auto client = MakeClient();
        client->EvaluateSupportPolicy({NeedsOs(V4(16, 1, 9, 0), 200, 10),
                                       Build(V4(16, 1, 8, 0), 1, 500, 0),
                                       NeedsOs(V4(16, 1, 7, 0), 100, 300)},
                                      {}, V4(16, 1, 5, 0), &block.info);
        const bool first = block.info.newerNeedsNewerOs == 1 && block.info.newerRegularDate == 300;
        // Another line needing a newer system sets the flag too.
        StatusBlock other;
        client->EvaluateSupportPolicy({NeedsOs(V4(17, 0, 0, 0), 101, 10)}, {}, V4(16, 1, 5, 0),
                                      &other.info);
        const bool second = other.info.newerNeedsNewerOs == 1 && other.info.newerRegularDate == 0;
        // The version was asked for once.
        size_t asked = 0;
        for (uint32_t e : host.events) asked += e == UPD_EVENT_OS_INFO;
        std::_Exit(first && second && asked == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With no callback the check is switched off for the rest of the process, so the build needing 200
// counts as an ordinary newer build with date 10; later handles send no event to the host.
TEST_F(SupportOsVersionTest, AHostWithoutCallbackSwitchesTheCheckOffForTheProcess) {
  EXPECT_EXIT(
      {
        params.callback = nullptr;
        StatusBlock block;
        auto client = MakeClient();
        client->EvaluateSupportPolicy({NeedsOs(V4(16, 1, 9, 0), 200, 10)}, {}, V4(16, 1, 5, 0),
                                      &block.info);
        const bool first = block.info.newerNeedsNewerOs == 0 && block.info.newerRegularDate == 10;
        // A later handle whose host would answer does not change that.
        params.callback = Host::Callback;
        host.answerOsInfo = true;
        host.osInfo.osVersion = 5;
        StatusBlock later;
        client->EvaluateSupportPolicy({NeedsOs(V4(16, 1, 9, 0), 200, 10)}, {}, V4(16, 1, 5, 0),
                                      &later.info);
        const bool second = later.info.newerNeedsNewerOs == 0 && host.events.empty();
        std::_Exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A fetch that throws is not cached. The next fetch stores 7, and the third call returns 7 without
// calling its function, so calls ends at 2.
TEST(CachedOsVersionTest, AFailedFetchIsTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int calls = 0;
        bool threw = false;
        try {
          // The exception passes out of CachedOsVersion to the caller, which the catch below
          // records.
          CachedOsVersion([&]() -> uint64_t {
            ++calls;
            throw std::runtime_error("no answer");
          });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        const uint64_t first = CachedOsVersion([&] { return ++calls, uint64_t{7}; });
        const uint64_t second = CachedOsVersion([&] { return ++calls, uint64_t{9}; });
        std::_Exit(threw && first == 7 && second == 7 && calls == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace repotest
