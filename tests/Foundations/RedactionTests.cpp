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
            { "api_key: \"abc def\" next", "api_key: " + kMask + " next" },
            { "commit " + hex40, "commit " + hex40 },
            { "commit " + hex40 + "8", "commit " + kMask },
            { "abc123abc123abc123abc123abc123a", "abc123abc123abc123abc123abc123a" },
            { "Bearer sk-abcdefghijklmnopqrstuvwxyz", "Bearer " + kMask }, // an earlier step's mask stays
            { "\xff\xfe token=\xc3(abc \xe2\x82 sk-ABCDEFGHIJKLMNOPQR \xf0\x9f",
                "\xff\xfe token=" + kMask + " \xe2\x82 " + kMask + " \xf0\x9f" },
            { std::string("Gr\xc3\xbc\xc3\x9f\x65\0 password=x\0y", 21),
                std::string("Gr\xc3\xbc\xc3\x9f\x65\0 password=", 18) + kMask },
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
            { repeated("eyJ-", kSize), repeated("eyJ-", kSize) },
            { repeated("-----BEGIN ", kSize), repeated("-----BEGIN ", kSize) },
            { "-----BEGIN PRIVATE KEY-----" + std::string(kSize, 'A'), kMask },
            { repeated("a://b:", kSize), repeated("a://b:", kSize) },
            { repeated("pa\xc3\x9f", kSize), repeated("pa\xc3\x9f", kSize) },
            { "token" + std::string(kSize, ' ') + ":", "token" + std::string(kSize, ' ') + ":" },
            // U+0301, which \b looks back across.
            { repeated("\xcc\x81", kSize) + "sk-abcdefghijklmnopqr", repeated("\xcc\x81", kSize) + kMask },
            { repeated("a1", kSize), kMask },
            { "secret=\"" + std::string(kSize, 'x'), "secret=\"" + std::string(kSize, 'x') },
        };
        for (const auto& [input, expected] : cases) {
            SCOPED_TRACE(input.substr(0, 20));
            EXPECT_EQ(test::exitStatusWithin(
                          std::chrono::seconds(20), [&] { return Redaction::redact(input) != expected; }),
                0);
        }
    }

    // Each thread keeps its own character iterator for the cutting; they must not disturb one another.
    TEST(Redaction, GivesTheSameResultsOnManyThreadsAtOnce)
    {
        std::vector<std::string> cut;
        for (const auto& example : examples())
            cut.push_back(Redaction::oneLine(example.first, 10));
        EXPECT_EQ(test::failuresOnThreads(8, 20,
                      [&](int) {
                          bool same = true;
                          for (std::size_t index = 0; index < cut.size(); ++index) {
                              const auto& [input, expected] = examples()[index];
                              same = same && Redaction::redact(input) == expected
                                  && Redaction::oneLine(input, 10) == cut[index];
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
            { "a\xc2\xa0\x62\xe3\x80\x80\x63\xe2\x80\xa8\x64\xc2\x85\x65", 200, "a b c d e" },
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
