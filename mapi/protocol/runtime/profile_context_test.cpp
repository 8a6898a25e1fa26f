/*
 * Exercises the per-profile state object through its accessors: connection settings, session
 * values, identifiers, folder ids, user texts and aliases. Each test builds its own context on the
 * stack, so no state passes from one to the next. Settings records come from one helper that
 * derives host and password from the user name, which lets a test check a copy against itself.
 * Several tests end by reading the lock state, where 0 shows that the calls before it left no lock
 * held.
 */
#include "mapi/protocol/runtime/profile_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sorvan {
namespace {

// Host, password and CA path all derive from `who`: u"alice" gives imap.alice.example, "alice
// secret" and /ca/alice. The threaded reader test recomputes host and password from the user it
// read, so the formats here and there must change together.
ConnectionSettings SettingsFor(ProfileContext* context, const std::u16string& who) {
    ConnectionSettings settings;
    settings.context = context;
    settings.host = u"imap." + who + u".example";
    settings.port = 143;
    settings.tls = 1;
    settings.user = who;
    settings.password = who + u" secret";
    settings.authenticationMethod = kAuthCramMd5;
    // Each char16_t is narrowed to one char, which keeps the text only for ASCII names like the
    // ones used here.
    settings.trust.caFile = "/ca/" + std::string(who.begin(), who.end());
    return settings;
}

TEST(ProfileContextTest, SettingsAreCopiedInAndOut) {
    ProfileContext context;
    EXPECT_EQ(context.GetConnectionSettings(), nullptr);

    ConnectionSettings settings = SettingsFor(&context, u"alice");
    context.SetConnectionSettings(settings);
    settings.host = u"changed.example";  // the context keeps its own copy

    auto copy = context.GetConnectionSettings();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->context, &context);
    EXPECT_EQ(copy->host, u"imap.alice.example");
    EXPECT_EQ(copy->port, 143);
    EXPECT_EQ(copy->tls, 1u);
    EXPECT_EQ(copy->user, u"alice");
    EXPECT_EQ(copy->password, u"alice secret");
    EXPECT_EQ(copy->authenticationMethod, kAuthCramMd5);
    EXPECT_EQ(copy->trust.caFile, "/ca/alice");
    EXPECT_TRUE(copy->IsComplete());

    // Each call is a fresh copy.
    copy->user = u"mallory";
    EXPECT_EQ(context.GetConnectionSettings()->user, u"alice");
    EXPECT_EQ(context.LockState(), 0);
}

TEST(ProfileContextTest, CompletenessNeedsContextHostUserAndPassword) {
    ProfileContext context;
    const ConnectionSettings full = SettingsFor(&context, u"bob");
    EXPECT_TRUE(full.IsComplete());
    // One field is blanked at a time and the record is restored from `full` in between, so each
    // refusal has a single cause.
    ConnectionSettings missing = full;
    missing.context = nullptr;
    EXPECT_FALSE(missing.IsComplete());
    missing = full;
    missing.host.clear();
    EXPECT_FALSE(missing.IsComplete());
    missing = full;
    missing.user.clear();
    EXPECT_FALSE(missing.IsComplete());
    missing = full;
    missing.password.clear();
    EXPECT_FALSE(missing.IsComplete());
}

TEST(ProfileContextTest, ConnectCancelledFlag) {
    ProfileContext context;
    EXPECT_FALSE(context.IsConnectCancelled());
    context.SetConnectCancelled(true);
    EXPECT_TRUE(context.IsConnectCancelled());
    context.SetConnectCancelled(false);
    EXPECT_FALSE(context.IsConnectCancelled());
}

TEST(ProfileContextTest, ReadersNeverSeeAHalfWrittenRecord) {
    ProfileContext context;
    // Stored before the readers start, so a null copy inside their loop counts as a failure too.
    context.SetConnectionSettings(SettingsFor(&context, u"alice"));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto copy = context.GetConnectionSettings();
                // The fields are checked against each other and not against a fixed name, because
                // either user is a right answer at any moment. A copy with bob's host and alice's
                // password would count as torn.
                if (copy == nullptr || copy->host != u"imap." + copy->user + u".example" ||
                    copy->password != copy->user + u" secret") {
                    torn.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Even rounds write bob and odd rounds alice. As the first record was alice's, every write
        // changes host, user and password together, which gives the readers a mix to catch.
        context.SetConnectionSettings(SettingsFor(&context, i % 2 == 0 ? u"bob" : u"alice"));
    }
    stop.store(true);
    // The readers use this test's locals by reference, so they must be joined before the result is
    // read and before those locals go. Destroying a thread that is still joinable would also end
    // the process.
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(context.LockState(), 0);
}

TEST(ProfileContextTest, SessionStateStartsEmptyAndIsKept) {
    ProfileContext context;
    EXPECT_EQ(context.ProfileName(), "");
    EXPECT_FALSE(context.HasOfflineStore());
    EXPECT_EQ(context.Identifier(ProfileId::kUser), 0u);
    EXPECT_EQ(context.Password().passwordExpireIn, ProfileContext::kPasswordValidityNone);
    EXPECT_EQ(context.FirstUserText(), "");

    context.SetProfileName("Outlook");
    context.SetHasOfflineStore(true);
    context.SetIdentifier(ProfileId::kUser, 13);
    context.SetIdentifier(ProfileId::kPublicContacts, 99);
    context.SetRootFolderId(4);
    context.SetServerSupportsAcl(true);
    context.SetPassword({5, 1, 0});
    EXPECT_EQ(context.ProfileName(), "Outlook");
    EXPECT_TRUE(context.HasOfflineStore());
    EXPECT_EQ(context.Identifier(ProfileId::kUser), 13u);
    EXPECT_EQ(context.Identifier(ProfileId::kPublicContacts), 99u);
    // An identifier that was not set still reads 0, so the writes to the other two did not spill
    // into it.
    EXPECT_EQ(context.Identifier(ProfileId::kContainer), 0u);
    EXPECT_EQ(context.RootFolderId(), 4u);
    EXPECT_TRUE(context.ServerSupportsAcl());
    EXPECT_EQ(context.Password().passwordExpireIn, 5);
    EXPECT_EQ(context.Password().allowChangePasswd, 1u);
    // Out of range: nothing is read or written.
    context.SetIdentifier(static_cast<ProfileId>(kProfileIdCount), 5);
    // An index past the end reads 0, the same answer as an identifier that was never set, so a
    // caller cannot tell the two apart.
    EXPECT_EQ(context.Identifier(static_cast<ProfileId>(kProfileIdCount)), 0u);
    EXPECT_EQ(context.Identifier(static_cast<ProfileId>(-1)), 0u);
    EXPECT_EQ(context.LockState(), 0);
}

TEST(ProfileContextTest, SessionFolderIdsAreStoredTogetherAndBounded) {
    ProfileContext context;
    std::uint32_t ids[ProfileContext::kSessionFolderCount];
    for (int row = 0; row < ProfileContext::kSessionFolderCount; ++row) {
        EXPECT_EQ(context.SessionFolderId(row), 0u);
        // Each id is 100 plus its row, so a wrong value tells which row it came from: 105 is row
        // 5.
        ids[row] = 100 + static_cast<std::uint32_t>(row);
    }
    context.SetSessionFolderIds(ids);
    for (int row = 0; row < ProfileContext::kSessionFolderCount; ++row) {
        EXPECT_EQ(context.SessionFolderId(row), 100u + static_cast<std::uint32_t>(row));
    }
    EXPECT_EQ(context.SessionFolderId(-1), 0u);
    EXPECT_EQ(context.SessionFolderId(ProfileContext::kSessionFolderCount), 0u);
    // The IPM subtree's row is the root the protocol client lists and reports the container as.
    EXPECT_EQ(context.RootFolderId(), 105u);
    // The rows and the account's containers under their names (the store's row 0 has none).
    context.SetIdentifier(ProfileId::kContainer, 7);
    context.SetIdentifier(ProfileId::kPublicContacts, 9);
    // Taken after both setters, because the lookups below need the account's ids 7 and 9 as well
    // as the rows from 100 up.
    const SpecialFolderIds special = context.SpecialIds();
    // An id from 100 up stands for row id - 100, so 112 is row 12, the inbox. Ids 7 and 9 come
    // from the two identifiers set above.
    const struct {
        std::int32_t id;
        const char* name;
    } names[] = {
        {7, "profileContext->CONTAINER_ID"},
        {9, "profileContext->PUBLIC_CONTACTS_ID"},
        {100, "CONTAINER"},
        {101, "profileContext->MAPI_ROOT_FOLDER_ID"},
        {102, "profileContext->IPM_COMMON_VIEWS_FOLDER_ID"},
        {105, "profileContext->IPM_SUBTREE_FOLDER_ID"},
        {106, "profileContext->IPM_APPOINTMENT_FOLDER_ID"},
        {108, "profileContext->IPM_JOURNAL_FOLDER_ID"},
        {111, "profileContext->IPM_DRAFTS_FOLDER_ID"},
        {112, "profileContext->IPM_INBOX_FOLDER_ID"},
        {113, "profileContext->IPM_OUTBOX_FOLDER_ID"},
        {116, "profileContext->IPM_SPAM_FOLDER_ID"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.id);
        char text[kFlagTextBufferSize];
        EXPECT_STREQ(ResourceIdText(n.id, special, text, sizeof text), n.name);
    }
    EXPECT_EQ(context.LockState(), 0);
}

TEST(ProfileContextTest, UserTextsAreCutAtCharacterBoundaries) {
    ProfileContext context;
    context.SetFirstUserText(std::string(300, 'a'));
    EXPECT_EQ(context.FirstUserText(), std::string(ProfileContext::kFirstUserTextLimit, 'a'));
    // A two-byte character across the limit is dropped whole.
    const std::string split = std::string(254, 'b') + "\xc3\xa4" + "c";
    context.SetFirstUserText(split);
    EXPECT_EQ(context.FirstUserText(), std::string(254, 'b'));
    context.SetSecondUserText(std::string(600, 'd'));
    EXPECT_EQ(context.SecondUserText().size(), ProfileContext::kSecondUserTextLimit);
}

TEST(ProfileContextTest, AliasesMapToThePrimaryAddress) {
    ProfileContext context;
    // Two spaces part the aliases here, and the second has mixed case. Aliases() hands the text
    // back unchanged, while the lookups below match it whatever the case.
    context.SetAliases("al@example.com  A.S@Example.com");
    // Without a primary address every address stays itself.
    EXPECT_EQ(context.MapAliasToPrimaryAddress("al@example.com"), "al@example.com");
    // The second user text serves as the primary address, so the aliases have a target from here
    // on.
    context.SetSecondUserText("alice@example.com");
    EXPECT_EQ(context.Aliases(), "al@example.com  A.S@Example.com");
    EXPECT_EQ(context.MapAliasToPrimaryAddress("al@example.com"), "alice@example.com");
    EXPECT_EQ(context.MapAliasToPrimaryAddress("a.s@EXAMPLE.com"), "alice@example.com");
    // This is an alias with its last letter missing; a match on the beginning alone must not
    // count.
    EXPECT_EQ(context.MapAliasToPrimaryAddress("al@example.co"), "al@example.co");
    EXPECT_EQ(context.MapAliasToPrimaryAddress("bob@example.com"), "bob@example.com");
    EXPECT_EQ(context.MapAliasToPrimaryAddress(""), "");
}

TEST(ProfileContextTest, WriterMayUseTheAccessorsWhileHoldingTheLock) {
    ProfileContext context;
    // The accessors below run on the thread that already holds the write lock and must get through
    // without waiting for it.
    ASSERT_EQ(context.WriteLock(-1), 0);
    context.SetIdentifier(ProfileId::kUser, 7);
    EXPECT_EQ(context.Identifier(ProfileId::kUser), 7u);
    context.SetFirstUserText("x");
    EXPECT_EQ(context.FirstUserText(), "x");
    context.WriteUnlock();
    // One WriteUnlock brings the state back to 0, so the accessors called in between balanced
    // their own locking.
    EXPECT_EQ(context.LockState(), 0);
}

}  // namespace
}  // namespace sorvan
