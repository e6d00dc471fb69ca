#include "VellumarMacCore/ConversationData/ApprovalStore.h"

#include "VellumarMacCore/Foundations/Redaction.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace vellumar;

namespace {

using namespace std::chrono_literals;
using Request = ApprovalStore::Request;
using test::ManualClock;

std::map<std::string, std::string, std::less<>> labels()
{
    return { { "bash", "Run commands" }, { "write", "Change files" } };
}

std::string memberText(const JSON& card, std::string_view key)
{
    const JSON* member = card.subscript(key);
    return member && member->stringValue() ? *member->stringValue() : std::string("<missing>");
}

std::string cardID(const JSON& card) { return memberText(card, "approvalId"); }

std::vector<std::string> cardDetails(const JSON& card)
{
    std::vector<std::string> details;
    const JSON* member = card.subscript("details");
    if (member && member->arrayValue()) {
        for (const JSON& detail : *member->arrayValue())
            details.push_back(detail.stringValue() ? *detail.stringValue() : "<not text>");
    }
    return details;
}

TEST(ApprovalStore, AddMakesOneCardPerKindWithBashFirst)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    auto cards = store.add("c1",
        { { "write", "notes.txt" }, { "bash", "make test" }, { "read", "ignored.txt" },
            { "write", "todo.md" } });

    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(memberText(cards[0], "kind"), "bash");
    EXPECT_EQ(memberText(cards[0], "label"), "Run commands");
    EXPECT_EQ(cardDetails(cards[0]), std::vector<std::string> { "make test" });
    EXPECT_EQ(memberText(cards[1], "kind"), "write");
    EXPECT_EQ(memberText(cards[1], "label"), "Change files");
    EXPECT_EQ(cardDetails(cards[1]), (std::vector<std::string> { "notes.txt", "todo.md" }));
    for (const JSON& card : cards) {
        EXPECT_EQ(memberText(card, "type"), "approve_operation");
        EXPECT_TRUE(isApprovalID(cardID(card))) << cardID(card);
        ASSERT_NE(card.objectValue(), nullptr);
        EXPECT_EQ(card.objectValue()->size(), 5u);
    }
    EXPECT_NE(cardID(cards[0]), cardID(cards[1]));
}

TEST(ApprovalStore, AddKeepsTheFirstFiveDetailsOfAKind)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::vector<Request> requests;
    for (int index = 1; index <= 7; ++index)
        requests.push_back({ "bash", "step " + std::to_string(index) });

    auto cards = store.add("c1", requests);

    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cardDetails(cards[0]),
        (std::vector<std::string> { "step 1", "step 2", "step 3", "step 4", "step 5" }));
    auto taken = store.take("c1", { cardID(cards[0]) });
    ASSERT_EQ(taken.approved.size(), 1u);
    EXPECT_EQ(taken.approved[0].details.size(), ApprovalStore::maxDetails);
}

TEST(ApprovalStore, LabelFallsBackToTheKind)
{
    ManualClock clock;
    ApprovalStore store({ { "bash", "Run commands" } }, clock.function());
    auto cards = store.add("c1", { { "write", "a.txt" } });
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(memberText(cards[0], "label"), "write");
}

TEST(ApprovalStore, AddWithoutKnownKindsCreatesNothing)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::vector<std::string> ids;
    for (std::size_t index = 0; index < ApprovalStore::maxPending; ++index)
        ids.push_back(cardID(store.add("c1", { { "bash", "ls" } }).at(0)));

    // Kinds compare exactly: none of these may create an approval and so evict the oldest.
    EXPECT_TRUE(
        store.add("c1", { { "Bash", "ls" }, { "read", "a" }, { "", "x" }, { "write ", "y" } }).empty());
    EXPECT_TRUE(store.add("c1", {}).empty());

    auto taken = store.take("c1", ids);
    EXPECT_EQ(taken.approved.size(), ApprovalStore::maxPending);
    EXPECT_EQ(taken.expiredCount, 0);
}

TEST(ApprovalStore, RepeatedAddsStayPendingSideBySide)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::string first = cardID(store.add("c1", { { "bash", "ls" } }).at(0));
    std::string second = cardID(store.add("c1", { { "bash", "pwd" } }).at(0));
    ASSERT_NE(first, second);

    auto takenSecond = store.take("c1", { second });
    ASSERT_EQ(takenSecond.approved.size(), 1u);
    EXPECT_EQ(takenSecond.approved[0], (ApprovalStore::Approved { "bash", { "pwd" } }));
    auto takenFirst = store.take("c1", { first });
    ASSERT_EQ(takenFirst.approved.size(), 1u);
    EXPECT_EQ(takenFirst.approved[0], (ApprovalStore::Approved { "bash", { "ls" } }));
}

TEST(ApprovalStore, TheFiftyFirstEvictsTheOldestOfAnyConversation)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::string oldest = cardID(store.add("other", { { "write", "a.txt" } }).at(0));
    std::vector<std::string> mine;
    for (std::size_t index = 1; index < ApprovalStore::maxPending; ++index)
        mine.push_back(cardID(store.add("mine", { { "bash", "ls" } }).at(0)));

    mine.push_back(cardID(store.add("mine", { { "bash", "one too many" } }).at(0)));

    auto takenOther = store.take("other", { oldest });
    EXPECT_TRUE(takenOther.approved.empty());
    EXPECT_EQ(takenOther.expiredCount, 1);
    auto takenMine = store.take("mine", mine);
    EXPECT_EQ(takenMine.approved.size(), ApprovalStore::maxPending);
    EXPECT_EQ(takenMine.expiredCount, 0);
}

TEST(ApprovalStore, EvictionFollowsCreationOrderWithinOneAdd)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::vector<std::string> ids;
    for (std::size_t index = 0; index + 1 < ApprovalStore::maxPending; ++index)
        ids.push_back(cardID(store.add("c1", { { "bash", "ls" } }).at(0)));

    // One call makes two approvals, 50th and 51st: only the very first approval goes.
    auto cards = store.add("c1", { { "write", "a" }, { "bash", "b" } });
    ASSERT_EQ(cards.size(), 2u);

    auto taken = store.take("c1", { ids[0], ids[1], cardID(cards[0]), cardID(cards[1]) });
    EXPECT_EQ(taken.expiredCount, 1);
    EXPECT_EQ(taken.approved.size(), 3u);
}

TEST(ApprovalStore, ExpiresExactlyAtItsLifetime)
{
    struct Case {
        const char* name;
        std::chrono::system_clock::duration elapsed;
        bool approved;
    };
    const Case cases[] = {
        { "just created", 0s, true },
        { "a microsecond before the hour", 3600s - 1us, true },
        { "exactly one hour", 3600s, false },
        { "after the hour", 3601s, false },
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ManualClock clock;
        ApprovalStore store(labels(), clock.function());
        std::string id = cardID(store.add("c1", { { "bash", "ls" } }).at(0));
        clock.now += testCase.elapsed;

        auto taken = store.take("c1", { id });
        EXPECT_EQ(taken.approved.size(), testCase.approved ? 1u : 0u);
        EXPECT_EQ(taken.expiredCount, testCase.approved ? 0 : 1);
    }
}

TEST(ApprovalStore, AnApprovalIsUsedOnlyOnce)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::string id = cardID(store.add("c1", { { "bash", "ls" } }).at(0));

    auto taken = store.take("c1", { id, id });
    EXPECT_EQ(taken.approved.size(), 1u);
    EXPECT_EQ(taken.expiredCount, 1);

    auto again = store.take("c1", { id });
    EXPECT_TRUE(again.approved.empty());
    EXPECT_EQ(again.expiredCount, 1);
}

TEST(ApprovalStore, ApprovalsBelongToTheirConversation)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::string id = cardID(store.add("c1", { { "write", "a.txt" } }).at(0));

    auto stranger = store.take("c2", { id });
    EXPECT_TRUE(stranger.approved.empty());
    EXPECT_EQ(stranger.expiredCount, 1);

    auto owner = store.take("c1", { id });
    ASSERT_EQ(owner.approved.size(), 1u);
    EXPECT_EQ(owner.approved[0], (ApprovalStore::Approved { "write", { "a.txt" } }));
}

TEST(ApprovalStore, UnknownIdsAreCounted)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    // Ids issued by another store (as before a restart) are just as unknown as malformed ones.
    ApprovalStore before(labels(), clock.function());
    std::string issuedBefore = cardID(before.add("c1", { { "bash", "ls" } }).at(0));

    auto taken = store.take("c1", { issuedBefore, "a-000000000000", "", "not an id" });
    EXPECT_TRUE(taken.approved.empty());
    EXPECT_EQ(taken.expiredCount, 4);
}

TEST(ApprovalStore, IdsAreFreshAcrossManyApprovals)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    std::set<std::string> ids;
    for (int index = 0; index < 500; ++index) {
        for (const JSON& card : store.add("c1", { { "bash", "ls" }, { "write", "a" } }))
            ids.insert(cardID(card));
    }
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(ApprovalStore, ConversationsAddAndTakeConcurrently)
{
    ManualClock clock;
    ApprovalStore store(labels(), clock.function());
    constexpr int threadCount = 8;
    constexpr int roundsPerThread = 200;
    std::atomic<int> approvedCount { 0 };
    std::atomic<int> strayCount { 0 };
    {
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            threads.emplace_back([&, thread] {
                std::string conversation = "c" + std::to_string(thread);
                for (int round = 0; round < roundsPerThread; ++round) {
                    auto cards = store.add(conversation, { { "bash", "ls" }, { "write", "a" } });
                    std::vector<std::string> ids;
                    for (const JSON& card : cards)
                        ids.push_back(cardID(card));
                    // Someone else's conversation never gets these.
                    strayCount += static_cast<int>(store.take("intruder", ids).approved.size());
                    auto taken = store.take(conversation, ids);
                    approvedCount += static_cast<int>(taken.approved.size());
                }
            });
        }
    }
    // At most 16 approvals are ever pending at once, so nothing was evicted.
    EXPECT_EQ(approvedCount.load(), threadCount * roundsPerThread * 2);
    EXPECT_EQ(strayCount.load(), 0);
}

TEST(ApprovalStore, ToolKindComparesNamesExactly)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Bash", "command" },
        { "Read", "read" },
        { "Glob", "search" },
        { "Grep", "search" },
        { "Write", "write" },
        { "Edit", "write" },
        { "MultiEdit", "write" },
        { "WebSearch", "web" },
        { "WebFetch", "web" },
        { "bash", "other" },
        { "NotebookEdit", "other" },
        { "mcp__vellumar__approve", "other" },
        { "Bash ", "other" },
        { "", "other" },
    };
    for (auto [tool, kind] : cases) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(ApprovalStore::toolKind(tool), kind);
    }
}

TEST(ApprovalStore, ToolDetailPicksTheMemberOfEachTool)
{
    struct Case {
        const char* tool;
        std::optional<JSON> input;
        std::string detail;
    };
    const Case cases[] = {
        { "Bash", JSON::object({ { "command", "make test" } }), "make test" },
        { "Read", JSON::object({ { "file_path", "/src/a.cpp" } }), "/src/a.cpp" },
        { "Write", JSON::object({ { "file_path", "b.txt" }, { "content", "x" } }), "b.txt" },
        { "Edit", JSON::object({ { "file_path", "c.txt" } }), "c.txt" },
        { "MultiEdit", JSON::object({ { "file_path", "d.txt" } }), "d.txt" },
        { "Grep", JSON::object({ { "pattern", "main" }, { "path", "src" } }), "main (src)" },
        { "Grep", JSON::object({ { "pattern", "main" } }), "main" },
        { "Glob", JSON::object({ { "pattern", "*.h" }, { "path", "" } }), "*.h" },
        { "Glob", JSON::object({ { "path", "src" } }), "(src)" },
        { "WebSearch", JSON::object({ { "query", "weather Oslo" } }), "weather Oslo" },
        { "WebFetch", JSON::object({ { "url", "https://example.com/a?b=1#c" } }), "https://example.com/a" },
        { "WebFetch", JSON::object({ { "url", "https://example.com/a#c?d" } }), "https://example.com/a" },
        { "WebFetch", JSON::object({ { "url", "https://example.com/" } }), "https://example.com/" },
        { "WebFetch", JSON::object({ { "url", "?" } }), "" },
        { "Bash", JSON::object({ { "command", "echo one\n\techo   two" } }), "echo one echo two" },
        { "Bash", JSON::object({ { "command", 42 } }), "" },
        { "Bash", JSON::object({ { "cmd", "ls" } }), "" },
        { "Bash", JSON::array({ "ls" }), "" },
        { "Bash", JSON("ls"), "" },
        { "Bash", std::nullopt, "" },
        { "NotebookEdit", JSON::object({ { "file_path", "e.ipynb" } }), "" },
        { "bash", JSON::object({ { "command", "ls" } }), "" },
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(
            std::string(testCase.tool) + " " + (testCase.input ? testCase.input->encoded() : "absent"));
        EXPECT_EQ(ApprovalStore::toolDetail(testCase.tool, testCase.input ? &*testCase.input : nullptr),
            testCase.detail);
    }
}

TEST(ApprovalStore, ToolDetailMasksSecrets)
{
    JSON input = JSON::object({ { "command", "mysql --password=hunter2 -e 'select 1'" } });
    std::string detail = ApprovalStore::toolDetail("Bash", &input);
    EXPECT_EQ(detail.find("hunter2"), std::string::npos) << detail;
    EXPECT_NE(detail.find(std::string("--password=") + std::string(Redaction::mask)), std::string::npos)
        << detail;

    // The query is cut before redaction, so a token in it never shows even unmasked.
    JSON fetch = JSON::object({ { "url", "https://user:pa55word@example.com/x?token=abc" } });
    std::string fetchDetail = ApprovalStore::toolDetail("WebFetch", &fetch);
    EXPECT_EQ(fetchDetail.find("pa55word"), std::string::npos) << fetchDetail;
    EXPECT_EQ(fetchDetail.find("token"), std::string::npos) << fetchDetail;
}

TEST(ApprovalStore, ToolDetailIsCutToTwoHundredCharacters)
{
    std::string command = "echo";
    while (command.size() < 300)
        command += " word";
    command.resize(300);
    JSON input = JSON::object({ { "command", command } });

    std::string detail = ApprovalStore::toolDetail("Bash", &input);

    EXPECT_EQ(detail, command.substr(0, 199) + "\xE2\x80\xA6");
}

TEST(ApprovalStore, IsApprovalIDAcceptsOnlyTheIssuedForm)
{
    const std::pair<const char*, bool> cases[] = {
        { "a-0123456789ab", true },
        { "a-ffffffffffff", true },
        { "a-0123456789aB", false },
        { "a-0123456789a", false },
        { "a-0123456789abc", false },
        { "b-0123456789ab", false },
        { "A-0123456789ab", false },
        { "a_0123456789ab", false },
        { "a-0123456789ag", false },
        { "a-01234567 9ab", false },
        { "a-0123456789\xC3\xA9", false },
        { "", false },
    };
    for (auto [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isApprovalID(text), valid);
    }
}

}
