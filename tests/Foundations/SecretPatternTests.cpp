// The scans against ICU's own regular-expression engine running the expressions they stand for, written
// out here exactly, on random texts short enough for ICU's backtracking to stay quick. This also holds the
// scanner's white space, word boundaries and case-insensitive letters to ICU's.
#include "VellumarMacCore/Foundations/SecretPattern.h"

#include "VellumarMacCore/Foundations/Redaction.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vellumar::detail {
namespace {

    struct ReferenceExpression {
        SecretPattern pattern;
        const char* expression;
        uint32_t flags;
        // ICU's replacement text, with "*" for the mask; none when each run decides by itself.
        const char* replacement;
    };

    const ReferenceExpression kReferences[] = {
        { SecretPattern::privateKeyBlock,
            R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))",
            UREGEX_DOTALL, "*" },
        { SecretPattern::prefixedKey, R"(\b(?:sk|pk|rk)-[A-Za-z0-9_-]{16,})", UREGEX_DOTALL, "*" },
        { SecretPattern::gitHubToken,
            R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}|\bgithub_pat_[A-Za-z0-9_]{20,})", UREGEX_DOTALL,
            "*" },
        { SecretPattern::slackToken, R"(\bxox[abprs]-[A-Za-z0-9-]{10,})", UREGEX_DOTALL, "*" },
        { SecretPattern::awsAccessKeyID, R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)", UREGEX_DOTALL, "*" },
        { SecretPattern::googleAPIKey, R"(\bAIza[0-9A-Za-z_-]{30,})", UREGEX_DOTALL, "*" },
        { SecretPattern::jsonWebToken, R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})",
            UREGEX_DOTALL, "*" },
        { SecretPattern::secretAssignment,
            R"(((?:[A-Za-z0-9_.-]*(?:pass(?:word|wd)?|secret|token|api[_-]?key|apikey|credential|private[_-]?key)[A-Za-z0-9_.-]*)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s"'&;|]+))",
            UREGEX_CASE_INSENSITIVE, "$1*" },
        { SecretPattern::httpCredential, R"(\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})",
            UREGEX_CASE_INSENSITIVE, "$1 *" },
        { SecretPattern::urlCredential, R"(\b([a-z][a-z0-9+.-]*://)[^/\s:@]+:[^/\s@]+@)",
            UREGEX_CASE_INSENSITIVE, "$1*@" },
        { SecretPattern::longToken, R"((?<![A-Za-z0-9_+=-])[A-Za-z0-9_+=-]{32,}(?![A-Za-z0-9_+=-]))", 0,
            nullptr },
    };

    // Long runs are masked when they are hex of at least 41 digits, or else hold both a letter and a digit.
    bool runLooksLikeSecret(const std::string& run)
    {
        if (run.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
            return run.size() >= 41;
        return run.find_first_of("0123456789") != std::string::npos
            && run.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
    }

    class ICUReference {
    public:
        explicit ICUReference(const ReferenceExpression& reference)
            : m_perRun(!reference.replacement)
            , m_mask(icu::UnicodeString::fromUTF8(Redaction::mask))
            , m_replacement(icu::UnicodeString::fromUTF8(reference.replacement ? reference.replacement : ""))
        {
            m_replacement.findAndReplace(icu::UnicodeString(u"*"), m_mask);
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            m_pattern.reset(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(reference.expression), reference.flags, parseError, status));
            EXPECT_TRUE(U_SUCCESS(status)) << reference.expression << ": " << u_errorName(status);
        }

        std::string masked(const std::string& text) const
        {
            UErrorCode status = U_ZERO_ERROR;
            auto input = icu::UnicodeString::fromUTF8(text);
            std::unique_ptr<icu::RegexMatcher> matcher(m_pattern->matcher(input, status));
            icu::UnicodeString output;
            while (matcher->find(status)) {
                std::string run;
                if (m_perRun)
                    matcher->group(status).toUTF8String(run);
                // A run that stays is only letters, digits and _+=-, which mean nothing to ICU's replacement.
                auto replacement = !m_perRun  ? m_replacement
                    : runLooksLikeSecret(run) ? m_mask
                                              : icu::UnicodeString::fromUTF8(run);
                matcher->appendReplacement(output, replacement, status);
            }
            matcher->appendTail(output);
            EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
            std::string result;
            return output.toUTF8String(result);
        }

    private:
        bool m_perRun;
        icu::UnicodeString m_mask;
        icu::UnicodeString m_replacement;
        std::unique_ptr<icu::RegexPattern> m_pattern;
    };

    // Pieces that make the expressions match, nearly match and backtrack, including the characters that fold
    // into ASCII letters (ſ, K, ß, ẞ), combining and format characters next to \b, and non-ASCII blanks.
    const std::vector<std::string> kVocabulary = {
        "pass", "password", "passwd", "PASS", "Secret", "token", "TOKEN", "api_key", "api-key", "apikey",
        "API", "key", "credential", "private_key", "privatekey", "private", "=", ":", " = ", ": ", "\"", "'",
        " ", "  ", "\t", "\n", "://", "@", "/", ".", "-", "_", "+", "~", "&", ";", "|", "a", "Z", "9", "x1",
        "deadbeef", "0123456789abcdef", "0123456789abcdef0123456789abcdef", "abcdefghijklmnopqrstuvwxyz",
        "ABCDEFGHIJKLMNOP", "bearer", "Basic", "BEARER", "http", "https", "git+ssh", "sk-", "pk-", "rk-",
        "ghp_", "gho_", "github_pat_", "xoxb-", "xoxz-", "AKIA", "ASIA", "AIza", "eyJ", "-----BEGIN ",
        "-----END ", "PRIVATE KEY", "-----", "RSA ", "\xc5\xbf", /* ſ */ "\xe2\x84\xaa",
        /* Kelvin K */ "\xc3\x9f", /* ß */ "\xe1\xba\x9e", /* ẞ */ "\xc3\xa9", "\xcc\x81",
        /* combining acute */ "\xc2\xad", /* soft hyphen */ "\xc4\xb0", /* İ */ "\xef\xac\x86", /* ﬆ */
        "\xe3\x80\x80", /* ideographic space */ "\xc2\xa0", "\xc2\x85", "\xe1\x9a\x80", "\xce\xa9",
        "\xf0\x9d\x92\xb3",
        /* 𝒳 */ "\xe2\x80\x8d", "\xe2\x83\x9d", /* enclosing circle */ "\xe4\xb8\xad",
        "\xef\xbc\x8a\xef\xbc\x8a\xef\xbc\x8a", /* the mask */
    };

    std::string randomText(
        std::mt19937& random, const std::vector<std::string>& vocabulary, std::size_t maximumPieces)
    {
        std::uniform_int_distribution<std::size_t> pieceCount(0, maximumPieces);
        std::uniform_int_distribution<std::size_t> piece(0, vocabulary.size() - 1);
        std::string text;
        for (auto count = pieceCount(random); count > 0; --count)
            text += vocabulary[piece(random)];
        return text;
    }

    // Texts chosen by hand where a scan that shortcuts ICU's backtracking could go wrong.
    const std::vector<std::string> kHandPicked = { "pass=1 secret=2 token=3", "xpassword_file = 'a b' tail",
        "paßword=x", "PAẞ = y", "paßword:\"q\"", "api-key=1 api_key=2 apikey=3 apiKEY=4 api__key=5",
        "private-key: v", "\u017fecret=v", "to\u212aen=v", "password\"=v", "password' = 'v'",
        "password = \"unclosed", "password=&x", "a.b-c_pass.d=v;e", "passpass", "pass=", "pass =  \n v",
        "\u00e9pass=v", "pass\u0301=v", "https://u:p@h", "A+B.C-D://user:pw@host", "9http://u:p@h",
        "\u00e9http://u:p@h", "\u0301http://u:p@h", "http://u:p:q@h", "http://u@:p@h", "x://:p@h",
        "http://u:p/x@h", "\u017f://u:p@h", "\u212a://u:p@h", "bearer  abcdefgh", "bearer abcdefg",
        "xbearer abcdefgh", "-bearer abcdefgh", "bearer\u3000abcdefg\u017f", "AKIAABCDEFGHIJKLMNOP\u0301",
        "AKIAABCDEFGHIJKLMNOP\u00adx", "\u00adAKIAABCDEFGHIJKLMNOP", "eyJaaaaaaaa.bbbbbbbb.cccccccc",
        "eyJ-eyJaaaaaaaa.bbbbbbbb.cccccccc", "eyJaaaaaaaa.bbbbbbb.cccccccc",
        "-----BEGIN  PRIVATE KEY-----x-----END PRIVATE KEY----------END PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEYPRIVATE KEY-----x", "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----x",
        "pas\u00df=v", "pa\u00dfs=v", "pa\u00df\u00df=v", "paß: 'v'", "x.paß-y = v",
        "------BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "x_http://u:p@h", "ab9 http://u:p@h",
        "a\u0301http://u:p@h", "ab\u00e9http://u:p@h", "s3+http://u:p@h" };

    // Texts where one kind's mask changes what a later kind sees: it swallows, cuts, feeds or borders a
    // later kind's match, or leaves a combining mark with nothing to lean on.
    const std::vector<std::string> kInteractions = { "token: Bearer abcdefgh12345678",
        "bearer token=abcdefgh", "http://u:token=\"a/b\"@h", "https://user:sk-abcdefghijklmnopqrst@host",
        "x.sk-aaaaaaaaaaaaaaaaaapassword=1", "password=sk-abcdefghijklmnopqrst",
        "abc1-sk-0123456789abcdefghij0123456789", "sk-abcdefghijklmnopqr\u0301AKIAABCDEFGHIJKLMNOP",
        "sk-abcdefghijklmnopqr\u0301bearer abcdefgh", "ghp_aaaaaaaaaaaaaaaaaaaa-bearer abcdefgh",
        "Bearer eyJaaaaaaaa.bbbbbbbb.cccccccc", "xoxb-1234567890-AKIAABCDEFGHIJKLMNOP",
        "sk-abcdefghijklmnopqr sk-abcdefghijklmnopqr", "sk-abcdefghijklmnopqr;sk-abcdefghijklmnopqr",
        "token=0123456789abcdef0123456789abcdef012345678", "api_key=AIzaSyA1234567890abcdefghijklmnopqrstu",
        "-----BEGIN PRIVATE KEY-----\npassword=x", "password=\"-----BEGIN PRIVATE KEY-----\" tail",
        "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6+AKIAABCDEFGHIJKLMNOP", "secret='x' bearer abcdefgh'",
        "eyJaaaaaaaa.bbbbbbbb.cccccccc://u:p@h", "AKIAABCDEFGHIJKLMNOP://u:p@h token=v",
        "pass = \"sk-abcdefghijklmnopqr\"x=y", "http://sk-abcdefghijklmnopqr:p@h",
        // Matches that meet, masked together, beside what lies past the blank after them.
        "token: Bearer abcdefgh12345678 next", "token: https://alice:pa55@example.com/x more",
        "xoxb-passwdSecret = keyTOKENgithub_pat_: Secrettoken tail",
        "AIza9passAKIAcredentialprivatekeypassprivatehttps=9api-keyrk-:\ntokenpass",
        "rk-api_key0123456789abcdefprivate_key=Secret@privateZtoken0123456789abcdefpassword = APIapi-key",
        "sk-httpsabcdefghijklmnopqrstuvwxyzbearerkeyPASSx1 = TOKENAIza0123456789abcdefASIAakeyPASS : "
        "ABCDEFGH",
        "xoxb-abcdefghijkl bearer= abcdefgh", "sk-abcdefghijklmnopqr-basic abcdefghij",
        "token: 0123456789abcdef0123456789abcdef01234567 tail", "token=\"a b\" Bearer abcdefgh12345678",
        "sk-abcdefghijklmnopqr\tpassword=x\nAKIAABCDEFGHIJKLMNOP", "password=AKIAABCDEFGHIJKLMNOP= x" };

    // Words at the edges of what one ASCII word must hold for a match to start in it: runs one byte short of
    // each kind and just long enough, separators and credentials beyond blanks, a word that only ends a key.
    const std::vector<std::string> kWordEdges = { "xoxb-012345678", "xoxb-0123456789",
        "eyJabcdefg.abcdefgh.abcdefgh", "eyJabcdefgh.abcdefgh.abcdefgh", "0123456789abcdef0123456789abcde",
        "a123456789abcdef0123456789abcdef", "a123456789abcdef0123456789abcde+", "password \n\t = v",
        "password\v:v", "password'\n=v", "x(password =v", "pass word= v", "mytoken\r\n:  v w",
        "Bearer\t\tabcdefgh", "xBASIC abcdefgh", "bearer. abcdefgh", "bearer\fabcdefg", "a://u:p@h",
        "a://u:p", "a://u:", "a://u", "a://", "://u:p@h", "s:a://u:p@h", "api- key=v",
        "apikey =", "sk-012345678901234 x", "sk-0123456789012345 x",
        // The scan reads words through masks of 64 bytes: words of 64 and 65 bytes, words, runs and
        // credentials across a mask's end, a separator that opens the next mask, a text of one whole mask.
        std::string(32, 'a') + std::string(32, '1'), std::string(32, 'a') + std::string(33, '1'),
        std::string(60, ' ') + "password=hunter2", std::string(59, ' ') + "token = v",
        std::string(58, ' ') + "Bearer abcdefgh12345678", std::string(60, ' ') + "https://u:p@h",
        std::string(48, '.') + std::string(32, 'x') + "9.y",
        std::string(80, '.') + "eyJabcdefgh.abcdefgh.abcdefgh", std::string(44, ' ') + "sk-abcdefghijklmnopq",
        std::string(63, 'x') + "\u00e9 token=v" };

    // Words of a log or a chat, secrets among them, joined by blanks: long ASCII texts whose matches mostly
    // stand apart and sometimes meet.
    const std::vector<std::string> kProseWords = { "the", "build", "failed", "password=hunter2",
        "config.yaml", "https://alice:pa55@example.com/x", "Bearer", "abcdefgh12345678",
        "0123456789abcdef0123456789abcdef01234567", "token:", "'quoted value'", "sk-abcdefghijklmnopqrst",
        "AKIAABCDEFGHIJKLMNOP", "api_key", "=", "basic", "eyJaaaaaaaa.bbbbbbbb.cccccccc",
        "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7", "\"", " ", "\n" };

    // Shows at most five differences.
    void expectAgreementWithTheICUPipeline(const std::vector<std::string>& chosen, std::size_t randomRounds,
        const std::vector<std::string>& vocabulary)
    {
        std::vector<ICUReference> pipeline(std::begin(kReferences), std::end(kReferences));
        std::mt19937 random(77);
        int disagreements = 0;
        for (std::size_t round = 0; round < chosen.size() + randomRounds && disagreements < 5; ++round) {
            auto text = round < chosen.size() ? chosen[round] : randomText(random, vocabulary, 14);
            auto expected = text;
            for (const auto& step : pipeline)
                expected = step.masked(expected);
            auto actual = Redaction::redact(text);
            if (actual != expected) {
                ++disagreements;
                ADD_FAILURE() << "text: " << testing::PrintToString(text)
                              << "\nICU:  " << testing::PrintToString(expected)
                              << "\nours: " << testing::PrintToString(actual);
            }
        }
    }

    // Caseless matching turns non-letters away without folding them, which holds only while no character
    // but a letter folds to anything that holds an ASCII character.
    TEST(SecretPattern, OnlyLettersFoldToASCII)
    {
        for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
            if (u_isalpha(c) || U_IS_SURROGATE(c))
                continue;
            UChar source[U16_MAX_LENGTH];
            int32_t sourceLength = 0;
            U16_APPEND_UNSAFE(source, sourceLength, c);
            UChar folded[8];
            UErrorCode status = U_ZERO_ERROR;
            auto length = u_strFoldCase(folded, 8, source, sourceLength, U_FOLD_CASE_DEFAULT, &status);
            ASSERT_TRUE(U_SUCCESS(status));
            for (int32_t unit = 0; unit < length; ++unit)
                ASSERT_GE(folded[unit], 0x80) << "U+" << std::hex << c;
        }
    }

    TEST(SecretPattern, RedactAgreesWithTheICUPipeline)
    {
        auto chosen = kHandPicked;
        chosen.insert(chosen.end(), kInteractions.begin(), kInteractions.end());
        chosen.insert(chosen.end(), kWordEdges.begin(), kWordEdges.end());
        expectAgreementWithTheICUPipeline(chosen, 10'000, kVocabulary);
    }

    // ASCII texts take the one-pass path, where the masks of one pattern must not hide what a later one sees.
    TEST(SecretPattern, RedactAgreesWithTheICUPipelineOnASCIIText)
    {
        std::vector<std::string> ascii;
        std::copy_if(
            kVocabulary.begin(), kVocabulary.end(), std::back_inserter(ascii), [](const std::string& piece) {
                return std::all_of(
                    piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            });
        expectAgreementWithTheICUPipeline({}, 30'000, ascii);
    }

    TEST(SecretPattern, RedactAgreesWithTheICUPipelineOnLongProse)
    {
        std::vector<std::string> words;
        for (const auto& word : kProseWords)
            words.push_back(word + " ");
        std::mt19937 random(5);
        std::vector<std::string> texts;
        for (int round = 0; round < 300; ++round)
            texts.push_back(randomText(random, words, 120));
        expectAgreementWithTheICUPipeline(texts, 0, words);
    }

}
}
