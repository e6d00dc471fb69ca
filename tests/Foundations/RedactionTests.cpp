#include "VellumarMacCore/Foundations/Redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vellumar {
namespace {

    const std::string kMask(Redaction::mask);

    std::string repeated(std::string_view piece, std::size_t totalBytes)
    {
        std::string text;
        text.reserve(totalBytes + piece.size());
        while (text.size() < totalBytes)
            text += piece;
        return text;
    }

    struct RedactCase {
        const char* name;
        std::string input;
        std::string expected;
    };

    std::vector<RedactCase> partExamples()
    {
        const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
        return {
            { "empty text", "", "" },
            { "plain prose stays", "Run the tests and tell me what failed.",
                "Run the tests and tell me what failed." },
            { "PEM key without END line runs to the end",
                "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nlast line", "key:\n" + kMask },
            { "PEM key with END line keeps what follows",
                "a -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- b", "a " + kMask + " b" },
            { "BEGIN line of something else stays", "-----BEGIN CERTIFICATE-----\nMIIB",
                "-----BEGIN CERTIFICATE-----\nMIIB" },
            { "api_key with colon and quoted value", "api_key: \"abc def\" next",
                "api_key: " + kMask + " next" },
            { "password with equals and bare value", "mysql --password=hunter2 -u root",
                "mysql --password=" + kMask + " -u root" },
            { "value stops at shell separators", "TOKEN=abc;echo ok&&x", "TOKEN=" + kMask + ";echo ok&&x" },
            { "quote closing the key is kept", "{\"secret\": 'x y'}", "{\"secret\": " + kMask + "}" },
            { "key word inside a longer key", "export DB_PASSWORD_FILE=/run/db",
                "export DB_PASSWORD_FILE=" + kMask },
            { "key word without separator stays", "reset my password please", "reset my password please" },
            { "Authorization Bearer keeps the word", "Authorization: Bearer abcdefghijklmnop1234xyz",
                "Authorization: Bearer " + kMask },
            { "blanks after bearer become one space", "bearer \t  abcdefgh", "bearer " + kMask },
            { "basic credentials in any case", "BASIC dXNlcjpwYXNzd29yZA==", "BASIC " + kMask },
            { "bearer with a short credential stays", "bearer abc", "bearer abc" },
            { "URL credentials keep scheme and host", "git clone https://alice:pa55@example.com/repo.git",
                "git clone https://" + kMask + "@example.com/repo.git" },
            { "URL without password stays", "https://alice@example.com/x", "https://alice@example.com/x" },
            { "40 hexadecimal digits stay", "commit " + hex40, "commit " + hex40 },
            { "41 hexadecimal digits are masked", "commit " + hex40 + "8", "commit " + kMask },
            { "64 hexadecimal digits are masked", std::string(64, 'a') + " x", kMask + " x" },
            { "35 letters and digits beyond f are masked", "0123456789abcdefghijklmnopqrstuvwxy", kMask },
            { "35 hexadecimal digits stay", "0123456789abcdef0123456789abcdef012",
                "0123456789abcdef0123456789abcdef012" },
            { "35 letters and underscores stay", "some_long_identifier_name_withmore_",
                "some_long_identifier_name_withmore_" },
            { "31 mixed characters stay", "abc123abc123abc123abc123abc123a",
                "abc123abc123abc123abc123abc123a" },
            { "hex run touching a letter is judged as the longer run", "0123456789abcdef0123456789abcdef012g",
                kMask },
            { "sk- key", "key sk-proj_ABCDEFGHIJKLMNOP done", "key " + kMask + " done" },
            { "GitHub tokens", "ghp_abcdefghijklmnopqrstuvwxyz github_pat_11ABCDEFG_abcdefghijkl",
                kMask + " " + kMask },
            { "Slack token", "xoxb-1234567890-abc", kMask },
            { "AWS access key id", "id=AKIAIOSFODNN7EXAMPLE x", "id=" + kMask + " x" },
            { "AWS id inside a longer word stays for that step", "AKIAIOSFODNN7EXAMPLEX",
                "AKIAIOSFODNN7EXAMPLEX" },
            { "Google API key", "AIzaSyA-1234567890abcdefghijklmnopqrs", kMask },
            { "JSON Web Token", "jwt eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
                "jwt " + kMask },
            { "mask from an earlier step is not matched again", "Bearer sk-abcdefghijklmnopqrstuvwxyz",
                "Bearer " + kMask },
        };
    }

    TEST(Redaction, MasksTheDocumentedSecretsAndKeepsTheRest)
    {
        for (const auto& example : partExamples()) {
            SCOPED_TRACE(example.name);
            EXPECT_EQ(Redaction::redact(example.input), example.expected);
        }
    }

    TEST(Redaction, CopiesBytesThatAreNotUTF8Unchanged)
    {
        const std::string input = "\xff\xfe token=\xc3(abc \xe2\x82 sk-ABCDEFGHIJKLMNOPQR \xf0\x9f";
        EXPECT_EQ(Redaction::redact(input), "\xff\xfe token=" + kMask + " \xe2\x82 " + kMask + " \xf0\x9f");
    }

    TEST(Redaction, KeepsNulBytesAndNonASCIIText)
    {
        const std::string input = std::string("Grüße\0 password=x\0y", 21) + " 密码";
        EXPECT_EQ(Redaction::redact(input), std::string("Grüße\0 password=", 18) + kMask + " 密码");
    }

    // Inputs on which a backtracking engine takes quadratic or cubic time; here they only have to finish
    // (bench/redaction measures how fast) and give the right answer.
    TEST(Redaction, FinishesOnAdversarialInputs)
    {
        constexpr std::size_t kSize = 64 * 1024;
        struct Case {
            const char* name;
            std::string input;
            std::string expected;
        };
        const std::string letters = repeated("pass", kSize);
        const std::string dotted = repeated("a.", kSize);
        const std::string tokenStarts = repeated("eyJ-", kSize);
        const std::string keyHeader = repeated("-----BEGIN ", kSize);
        const std::string schemes = repeated("a://b:", kSize);
        const std::string folded = repeated("paß", kSize);
        const std::string spaces = "token" + std::string(kSize, ' ') + ":";
        const std::string marks = repeated("\xcc\x81", kSize); // U+0301, which \b looks back across
        const std::vector<Case> cases = {
            { "pass repeated", letters, letters },
            { "pass= repeated", repeated("pass=", kSize), "pass=" + kMask },
            { "a. repeated", dotted, dotted },
            { "eyJ- repeated", tokenStarts, tokenStarts },
            { "BEGIN lines repeated", keyHeader, keyHeader },
            { "key block without END", "-----BEGIN PRIVATE KEY-----" + std::string(kSize, 'A'), kMask },
            { "scheme and user repeated", schemes, schemes },
            { "pa-sharp-s repeated", folded, folded },
            { "blanks before a separator with no value", spaces, spaces },
            { "combining marks before a key", marks + "sk-abcdefghijklmnopqr", marks + kMask },
            { "one long token", repeated("a1", kSize), kMask },
            { "long hexadecimal run", repeated("0f", kSize), kMask },
            { "unclosed quoted value", "secret=\"" + std::string(kSize, 'x'),
                "secret=\"" + std::string(kSize, 'x') },
        };
        for (const auto& adversarial : cases) {
            SCOPED_TRACE(adversarial.name);
            EXPECT_EQ(Redaction::redact(adversarial.input), adversarial.expected);
        }
    }

    TEST(Redaction, GivesTheSameResultsOnManyThreadsAtOnce)
    {
        std::vector<std::string> inputs;
        std::vector<std::string> expected;
        for (const auto& example : partExamples()) {
            inputs.push_back(example.input);
            expected.push_back(example.expected);
        }
        constexpr int kThreads = 8;
        std::vector<int> mismatches(kThreads, 0);
        {
            std::vector<std::jthread> threads;
            for (int thread = 0; thread < kThreads; ++thread) {
                threads.emplace_back([&, thread] {
                    for (int round = 0; round < 20; ++round) {
                        for (std::size_t index = 0; index < inputs.size(); ++index) {
                            if (Redaction::redact(inputs[index]) != expected[index])
                                ++mismatches[thread];
                            Redaction::oneLine(inputs[index], 10);
                        }
                    }
                });
            }
        }
        for (int thread = 0; thread < kThreads; ++thread)
            EXPECT_EQ(mismatches[thread], 0) << "thread " << thread;
    }

    TEST(Redaction, OneLineFoldsWhiteSpaceAndCutsAtGraphemeClusters)
    {
        struct Case {
            const char* name;
            std::string input;
            std::size_t limit;
            std::string expected;
        };
        const std::string combined = "e\xcc\x81"; // e + U+0301: one character
        const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // woman ZWJ girl
        const std::vector<Case> cases = {
            { "line break and blanks", "first\n    second", 200, "first second" },
            { "cut to the limit with an ellipsis", "abcde fghi", 5, "abcd\xe2\x80\xa6" },
            { "exactly the limit stays", "abcde", 5, "abcde" },
            { "leading and trailing white space vanish", " \t\r\n word \n", 200, "word" },
            { "only white space", " \n\t ", 200, "" },
            { "empty", "", 1, "" },
            { "Unicode white space folds",
                "a\xc2\xa0"
                "b\xe3\x80\x80"
                "c\xe2\x80\xa8"
                "d\xc2\x85"
                "e",
                200, "a b c d e" },
            { "zero-width space is not white space",
                "a\xe2\x80\x8b"
                "b",
                200,
                "a\xe2\x80\x8b"
                "b" },
            { "combining marks count with their letter", combined + combined + combined, 3,
                combined + combined + combined },
            { "combining marks are never split", repeated(combined, 6 * combined.size()), 5,
                repeated(combined, 4 * combined.size()) + "\xe2\x80\xa6" },
            { "emoji sequence is one character", family + family + "x", 2, family + "\xe2\x80\xa6" },
            { "limit one", "ab", 1, "\xe2\x80\xa6" },
            { "limit zero gives nothing", "ab", 0, "" },
            { "bytes that are not UTF-8 are kept", "\xff \xfe\xfd", 200, "\xff \xfe\xfd" },
        };
        for (const auto& example : cases) {
            SCOPED_TRACE(example.name);
            EXPECT_EQ(Redaction::oneLine(example.input, example.limit), example.expected);
        }
    }

}
}
