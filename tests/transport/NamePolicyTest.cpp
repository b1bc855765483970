// Owned client names: the policy file's rules and errors, which rule decides a name, and the
// transport's admission hook made from a policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "transport/NamePolicy.h"

namespace {

// The rules overlap on purpose: "sensor.cam.1" matches two prefixes, and "sensor.x" matches a
// prefix and a name rule. The Brisvane line has a comment after its uid, and the last line starts
// with a tab and separates its fields with tabs.
const char kPolicy[] = R"(# reserved names
name Tollamere 0
name Brisvane 0     # the host's own
prefix sensor. 1000 1001
prefix sensor.cam. 1002
name sensor.x 1003
	prefix	tab	1004
)";

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed parse the caller still gets the policy and its test
// goes on.
CNamePolicy Parsed(const std::string& text) {
    CNamePolicy policy;
    std::string error;
    EXPECT_TRUE(policy.Parse(text, "test.policy", &error)) << error;
    return policy;
}

// Rules that match the same name are not merged. For "sensor.cam.1" the rule "sensor.cam." decides
// and lists only 1002, so uid 1000 is refused although "sensor." lists it.
TEST(NamePolicy, TheDecidingRuleAdmitsOnlyItsUidsAndRoot) {
    const CNamePolicy policy = Parsed(kPolicy);
    struct Case {
        const char* name;
        uid_t uid;
        bool admitted;
    } cases[] = {
        {"Tollamere", 0, true},
        {"Tollamere", 1000, false},
        {"tollamere", 1000, true},   // case matters: another name, free
        {"Tollamere2", 1000, true},  // a name rule is exact
        {"Brisvane", 65534, false},
        {"sensor.", 1000, true},  // the prefix itself matches
        {"sensor.a", 1001, true},
        {"sensor.a", 1002, false},
        {"sensor", 1002, true},        // shorter than the prefix: free
        {"sensor.cam.1", 1002, true},  // the longest prefix decides
        {"sensor.cam.1", 1000, false},
        {"sensor.cam.1", 0, true},  // root always
        {"sensor.x", 1003, true},   // a name rule wins over prefixes
        {"sensor.x", 1000, false},
        {"tab", 1004, true},
        {"tabx", 1005, false},
        {"other", 4242, true},
        {"", 4242, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy.Admits(c.name, c.uid), c.admitted)
            << "name \"" << c.name << "\" for uid " << c.uid;
    }
}

TEST(NamePolicy, EveryBadLineIsNamedWithItsReason) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"name A 0\nowner B 1\n",
         "test.policy:2: unknown rule \"owner\" (a rule is name or prefix)"},
        {"\n\nname A\n", "test.policy:3: name needs a name and at least one uid"},
        {"prefix p\n", "test.policy:1: prefix needs a prefix and at least one uid"},
        {"name A 10x\n",
         "test.policy:1: \"10x\" is not a uid (a decimal number from 0 to 4294967294)"},
        {"name A -1\n",
         "test.policy:1: \"-1\" is not a uid (a decimal number from 0 to 4294967294)"},
        {"name A 4294967295\n",
         "test.policy:1: \"4294967295\" is not a uid (a decimal number from 0 to 4294967294)"},
        {"name A 1\n# x\nname A 2\n", "test.policy:3: a second name rule for \"A\""},
        {"prefix a 1\nprefix a 2", "test.policy:2: a second prefix rule for \"a\""},
    };
    for (const Case& c : cases) {
        // A fresh policy for each case, so that the check for emptiness below sees only what this
        // parse left.
        CNamePolicy policy;
        std::string error;
        EXPECT_FALSE(policy.Parse(c.text, "test.policy", &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_TRUE(policy.Empty()) << "a refused file leaves no rule: " << c.text;
    }
    // Largest uid, comments only, no final newline.
    CNamePolicy policy = Parsed("# only\n\n   \nname A 4294967294");
    // One below 4294967295, which is refused above: as a 32-bit uid_t that value is -1, which
    // calls such as chown take as "leave unchanged".
    EXPECT_TRUE(policy.Admits("A", 4294967294u));
    EXPECT_FALSE(policy.Admits("A", 1));
    EXPECT_TRUE(Parsed("# nothing\n").Empty());
}

TEST(NamePolicy, ZeroByteInTheMiddleOfALineIsRefused) {
    CNamePolicy policy;
    std::string error;
    // The explicit length keeps the bytes after the zero: six for "name A", the zero itself, and
    // four for "B 1" and the newline make 11. Without it the string would end at "name A".
    EXPECT_FALSE(policy.Parse(std::string("name A\0B 1\n", 11), "p", &error));
    EXPECT_EQ(error, "p:1: the line holds a zero byte");
}

class NamePolicyFile : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without its directory.
    void SetUp() override { ASSERT_FALSE(m_strDir.empty()); }
    void Write(const std::string& text, mode_t mode) {
        ASSERT_TRUE(m_dir.Write("names.policy", text, mode));
    }
    // Must stay declared before the two paths: members are initialised in declaration order, and
    // both paths are taken from it.
    testsupport::CTempDir m_dir{"zelvo-policy-"};
    const std::string m_strDir = m_dir.Path(), m_strPath = m_dir.File("names.policy");
};

TEST_F(NamePolicyFile, LoadsARuleFileOnlyTheHubsUserCanChange) {
    CNamePolicy policy;
    std::string error;
    Write(kPolicy, 0644);
    ASSERT_TRUE(policy.Load(m_strPath, &error)) << error;
    EXPECT_FALSE(policy.Admits("Tollamere", 1000));

    // From here on the policy already holds rules from the successful load, so each refusal is
    // also a failed reload.
    Write("name A 1\nname B x\n", 0600);
    EXPECT_FALSE(policy.Load(m_strPath, &error));
    EXPECT_EQ(error, m_strPath + ":2: \"x\" is not a uid (a decimal number from 0 to 4294967294)");

    Write(kPolicy, 0664);
    EXPECT_FALSE(policy.Load(m_strPath, &error));
    EXPECT_EQ(error, m_strPath + ": writable by others");
    // The rules loaded first are gone too: a failed load does not fall back to them.
    EXPECT_TRUE(policy.Empty());

    // One byte past the limit. The content is a single long comment, which leaves the size as the
    // reason to refuse it.
    Write(std::string(CNamePolicy::kMaxFileBytes + 1, '#'), 0600);
    EXPECT_FALSE(policy.Load(m_strPath, &error));
    EXPECT_EQ(error, m_strPath + ": larger than 1048576 bytes");

    EXPECT_FALSE(policy.Load(m_strDir, &error));
    EXPECT_EQ(error, m_strDir + ": not a regular file");
    EXPECT_FALSE(policy.Load(m_strDir + "/missing", &error));
    EXPECT_EQ(error, m_strDir + "/missing: No such file or directory");

    // Giving a file to another uid takes root, so other users skip this part. The mode and rules
    // are those that loaded at the start, so only the owner differs.
    if (::geteuid() == 0) {
        Write(kPolicy, 0644);
        ASSERT_EQ(::chown(m_strPath.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(policy.Load(m_strPath, &error));
        EXPECT_EQ(error, m_strPath + ": owned by uid 65534");
    }
}

TEST(NamePolicy, AdmitterForTheTransportHook) {
    auto policy = std::make_shared<CNamePolicy>();
    std::string error;
    ASSERT_TRUE(policy->Parse("name Tollamere 0\nprefix s. 7\n", "p", &error)) << error;
    const auto admit = MakeNameAdmitter(policy);
    policy.reset();  // the function keeps the policy
    EXPECT_FALSE(admit("Tollamere", 1000, 123));
    EXPECT_TRUE(admit("Tollamere", 0, 123));
    EXPECT_TRUE(admit("s.1", 7, 1));
    EXPECT_FALSE(admit("s.1", 8, 1));
    EXPECT_TRUE(admit("free", 8, 1));
    // Without a policy no name is reserved: the same name and uid were refused above.
    const auto none = MakeNameAdmitter(nullptr);
    EXPECT_TRUE(none("Tollamere", 1000, 1));
}

}  // namespace
