#include "VellumarMacCore/Foundations/Redaction.h"

#include "tests/Foundations/ManyThreads.h"
#include "tests/support/FileFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumar {
namespace {

    const std::string kMask(Redaction::mask);

    using test::repeated;

    // The scans themselves are checked against ICU in the secret pattern tests; these pin the thresholds and
    // the order of the steps.
    const std::vector<std::pair<std::string, std::string>>& examples()
    {
        static const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
        static const std::vector<std::pair<std::string, std::string>> cases = {
            { "Run the tests and tell me what failed.", "Run the tests and tell me what failed." },
            { "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nlast line", "key:\n" + kMask },
            { "a -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- b", "a " + kMask + " b" },
            { "-----BEGIN CERTIFICATE-----\nMIIB", "-----BEGIN CERTIFICATE-----\nMIIB" },
            { "api_key: \"abc def\" next", "api_key: " + kMask + " next" },
            { "TOKEN=abc;echo ok&&x", "TOKEN=" + kMask + ";echo ok&&x" },
            { "export DB_PASSWORD_FILE=/run/db", "export DB_PASSWORD_FILE=" + kMask },
            { "reset my password please", "reset my password please" },
            { "bearer \t  abcdefgh", "bearer " + kMask },
            { "bearer abc", "bearer abc" },
            { "git clone https://alice:pa55@example.com/repo.git",
                "git clone https://" + kMask + "@example.com/repo.git" },
            { "https://alice@example.com/x", "https://alice@example.com/x" },
            { "commit " + hex40, "commit " + hex40 },
            { "commit " + hex40 + "8", "commit " + kMask },
            { "0123456789abcdef0123456789abcdef012", "0123456789abcdef0123456789abcdef012" },
            { "abc123abc123abc123abc123abc123a", "abc123abc123abc123abc123abc123a" },
            { "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX" },
            { "Bearer sk-abcdefghijklmnopqrstuvwxyz", "Bearer " + kMask }, // an earlier step's mask stays
            { "\xff\xfe token=\xc3(abc \xe2\x82 sk-ABCDEFGHIJKLMNOPQR \xf0\x9f",
                "\xff\xfe token=" + kMask + " \xe2\x82 " + kMask + " \xf0\x9f" },
            { std::string("Gr\xc3\xbc\xc3\x9f"
                          "e\0 password=x\0y",
                  21),
                std::string("Gr\xc3\xbc\xc3\x9f"
                            "e\0 password=",
                    18)
                    + kMask },
        };
        return cases;
    }

    TEST(Redaction, MasksSecretsAndKeepsTheRest)
    {
        for (const auto& [input, expected] : examples()) {
            SCOPED_TRACE(testing::PrintToString(input));
            EXPECT_EQ(Redaction::redact(input), expected);
        }
    }

    // Inputs on which a backtracking engine takes quadratic or cubic time (bench/redaction measures how
    // fast). A child process gives up after a bound, so such a fault fails here instead of hanging the suite.
    TEST(Redaction, FinishesOnAdversarialInputs)
    {
        constexpr std::size_t kSize = 64 * 1024;
        const std::pair<std::string, std::string> cases[] = {
            { repeated("pass", kSize), repeated("pass", kSize) },
            { repeated("pass=", kSize), "pass=" + kMask },
            { repeated("a.", kSize), repeated("a.", kSize) },
            { repeated("eyJ-", kSize), repeated("eyJ-", kSize) },
            { repeated("-----BEGIN ", kSize), repeated("-----BEGIN ", kSize) },
            { "-----BEGIN PRIVATE KEY-----" + std::string(kSize, 'A'), kMask },
            { repeated("a://b:", kSize), repeated("a://b:", kSize) },
            { repeated("pa\xc3\x9f", kSize), repeated("pa\xc3\x9f", kSize) },
            { "token" + std::string(kSize, ' ') + ":", "token" + std::string(kSize, ' ') + ":" },
            // U+0301, which \b looks back across.
            { repeated("\xcc\x81", kSize) + "sk-abcdefghijklmnopqr", repeated("\xcc\x81", kSize) + kMask },
            { repeated("a1", kSize), kMask },
            { repeated("0f", kSize), kMask },
            { "secret=\"" + std::string(kSize, 'x'), "secret=\"" + std::string(kSize, 'x') },
        };
        for (const auto& [input, expected] : cases) {
            SCOPED_TRACE(input.substr(0, 20));
            EXPECT_EQ(test::exitStatusWithin(
                          std::chrono::seconds(20), [&] { return Redaction::redact(input) != expected; }),
                0);
        }
    }

    TEST(Redaction, GivesTheSameResultsOnManyThreadsAtOnce)
    {
        EXPECT_EQ(test::failuresOnThreads(8, 20,
                      [](int) {
                          bool same = true;
                          for (const auto& [input, expected] : examples()) {
                              same = same && Redaction::redact(input) == expected;
                              Redaction::oneLine(input, 10);
                          }
                          return same;
                      }),
            0);
    }

    TEST(Redaction, OneLineFoldsWhiteSpaceAndCutsAtGraphemeClusters)
    {
        struct Case {
            std::string input;
            std::size_t limit;
            std::string expected;
        };
        const std::string combined = "e\xcc\x81"; // e + U+0301: one character
        const std::string ellipsis = "\xe2\x80\xa6";
        const Case cases[] = {
            { " \t\r\n first\n    second \n", 200, "first second" },
            { "a\xc2\xa0"
              "b\xe3\x80\x80"
              "c\xe2\x80\xa8"
              "d\xc2\x85"
              "e",
                200, "a b c d e" },
            { "abcde fghi", 5, "abcd" + ellipsis },
            { "abcde", 5, "abcde" },
            { repeated(combined, 6), 5, repeated(combined, 4) + ellipsis },
            { "ab", 1, ellipsis },
            { "ab", 0, "" },
        };
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.input);
            EXPECT_EQ(Redaction::oneLine(testCase.input, testCase.limit), testCase.expected);
        }
    }

}
}
