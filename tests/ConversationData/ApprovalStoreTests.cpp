#include "VellumarMacCore/ConversationData/ApprovalStore.h"

#include "VellumarMacCore/Foundations/Redaction.h"
#include "tests/ConversationData/Concurrently.h"
#include "tests/support/FileFixtures.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>
#include <thread>

namespace vellumar {
namespace {

    using namespace std::chrono_literals;
    using Approved = ApprovalStore::Approved;

    std::string cardID(const JSON& card) { return *card.subscript("approvalId")->stringValue(); }

    class ApprovalStoreTest : public ::testing::Test {
    protected:
        std::string addOne(std::string_view conversation, const char* kind = "bash")
        {
            return cardID(m_store.add(conversation, { { kind, "ls" } }).at(0));
        }

        test::ManualClock m_clock;
        ApprovalStore m_store { { { "bash", "Run commands" } }, m_clock.function() };
    };

    TEST_F(ApprovalStoreTest, AddMakesOneCardPerKindWithBashFirstAndAtMostFiveDetails)
    {
        auto cards = m_store.add("c1",
            { { "write", "notes.txt" }, { "bash", "make test" }, { "read", "ignored.txt" },
                { "write", "todo.md" } });
        ASSERT_EQ(cards.size(), 2u);
        EXPECT_EQ(cards[0],
            JSON::object(
                { { "type", "approve_operation" }, { "approvalId", cardID(cards[0]) }, { "kind", "bash" },
                    { "label", "Run commands" }, { "details", JSON::array({ "make test" }) } }));

        std::vector<ApprovalStore::Request> seven(7, { "bash", "step" });
        EXPECT_EQ(m_store.take("c1", { cardID(m_store.add("c1", seven).at(0)) }).approved,
            (std::vector<Approved> { { "bash", std::vector<std::string>(5, "step") } }));
    }

    TEST_F(ApprovalStoreTest, ExpiresExactlyAtItsLifetime)
    {
        for (auto [elapsed, approved] : { std::pair { 3600s - 1us, 1u }, { 3600s, 0u } }) {
            SCOPED_TRACE(approved);
            std::string id = addOne("c1");
            m_clock.now += elapsed;
            auto taken = m_store.take("c1", { id });
            EXPECT_EQ(taken.approved.size(), approved);
            EXPECT_EQ(taken.expiredCount, 1 - approved);
        }
    }

    TEST_F(ApprovalStoreTest, AnApprovalIsTakenOnceAndOnlyByItsConversation)
    {
        std::string id = addOne("c1", "write");
        EXPECT_EQ(m_store.take("c2", { id }).expiredCount, 1);
        // Ids issued by another store (as before a restart) are as unknown as malformed ones.
        ApprovalStore before({}, m_clock.function());
        std::string issuedBefore = cardID(before.add("c1", { { "bash", "ls" } }).at(0));
        auto taken = m_store.take("c1", { id, id, issuedBefore });
        EXPECT_EQ(taken.approved, (std::vector<Approved> { { "write", { "ls" } } }));
        EXPECT_EQ(taken.expiredCount, 2);
    }

    TEST_F(ApprovalStoreTest, TheFiftyFirstPendingApprovalEvictsTheOldestOfAnyConversation)
    {
        std::string oldest = addOne("c0");
        std::vector<std::string> others;
        for (std::size_t count = 1; count < ApprovalStore::maxPending; ++count)
            others.push_back(addOne("c1"));
        std::string newest = addOne("c1");
        EXPECT_EQ(m_store.take("c0", { oldest }).expiredCount, 1);
        // Only the one: the next oldest stays beside the newest.
        EXPECT_EQ(m_store.take("c1", { others.front(), newest }).approved.size(), 2u);
    }

    TEST_F(ApprovalStoreTest, ConversationsAddAndTakeConcurrently)
    {
        std::atomic<int> approvedCount { 0 }, strayCount { 0 };
        test::concurrently(8, [&](int thread) {
            std::string conversation = "c" + std::to_string(thread);
            for (int round = 0; round < 200; ++round) {
                std::vector<std::string> ids;
                for (const JSON& card : m_store.add(conversation, { { "bash", "ls" }, { "write", "a" } }))
                    ids.push_back(cardID(card));
                // Someone else's conversation never gets these.
                strayCount += static_cast<int>(m_store.take("intruder", ids).approved.size());
                approvedCount += static_cast<int>(m_store.take(conversation, ids).approved.size());
            }
        });
        // At most 16 approvals are ever pending at once, so nothing was evicted.
        EXPECT_EQ(approvedCount.load(), 8 * 200 * 2);
        EXPECT_EQ(strayCount.load(), 0);
    }

    TEST(ApprovalStore, ToolKindsAndDetailsFollowTheToolNameExactly)
    {
        // One input with every member any tool reads.
        JSON input = JSON::object({ { "command", "c" }, { "file_path", "f" }, { "pattern", "p" },
            { "path", "d" }, { "query", "q" }, { "url", "https://example.com/a?b=1#c" } });
        std::string described;
        for (auto* tool :
            { "Bash", "Read", "Grep", "MultiEdit", "WebSearch", "WebFetch", "NotebookEdit", "bash" })
            described += ApprovalStore::toolKind(tool) + ":" + ApprovalStore::toolDetail(tool, &input) + " ";
        EXPECT_EQ(described,
            "command:c read:f search:p (d) write:f web:q web:https://example.com/a other: other: ");
    }

    TEST(ApprovalStore, ToolDetailIsOneShortMaskedLineOfTheToolsTextMember)
    {
        std::string command = std::string("echo") + test::repeated(" word", 60);
        const std::tuple<const char*, std::optional<JSON>, std::string> cases[] = {
            { "Glob", JSON::object({ { "path", "src" } }), "(src)" },
            { "Bash", JSON::object({ { "command", "echo one\n\techo   two" } }), "echo one echo two" },
            { "Bash", JSON::object({ { "command", 42 } }), "" },
            { "Bash", std::nullopt, "" },
            { "Bash", JSON::object({ { "command", command } }), command.substr(0, 199) + "\xE2\x80\xA6" },
            { "Bash", JSON::object({ { "command", "mysql --password=hunter2" } }),
                "mysql --password=" + std::string(Redaction::mask) },
        };
        for (auto& [tool, input, detail] : cases) {
            SCOPED_TRACE(input ? input->encoded() : "absent");
            EXPECT_EQ(ApprovalStore::toolDetail(tool, input ? &*input : nullptr), detail);
        }
        // The query is cut before redaction, so a token in it never shows even unmasked.
        JSON fetch = JSON::object({ { "url", "https://user:pa55word@example.com/x?token=abc" } });
        std::string fetchDetail = ApprovalStore::toolDetail("WebFetch", &fetch);
        EXPECT_TRUE(fetchDetail.find("pa55word") == std::string::npos
            && fetchDetail.find("token") == std::string::npos)
            << fetchDetail;
    }

}
}
