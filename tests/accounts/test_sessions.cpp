// Sessions: tokens and their hashed keys, the cookie rule, absolute lifetime with lazy
// expiry, the file across restarts (including files of raw tokens and damaged files), the
// endings of sessions and concurrent saves.
#include <thread>
#include <vector>

#include "accounts/user_store.h"
#include "accounts_test_util.h"
#include "core/digest.h"

namespace kelo::accounts_test::sessions {

using accounts::create_session;
using accounts::load_sessions;
using accounts::session_key;
using accounts::session_user;

// Fixture that builds sample user records, reads the session file back as JSON, and simulates a
// restart by emptying the in-memory table and loading it from the file.
class Sessions : public AccountsTest {
 protected:
  // The record carries a password hash and created_at, which a session does not keep: the stored
  // user comes back with only phone, role and provider.
  static Json user(const std::string& phone, const std::string& role = "user") {
    return {{"phone", phone}, {"role", role}, {"password_hash", "sha256$x$y"}, {"created_at", 1}};
  }
  Json file() const { return Json::parse(read_data_file("sessions.json")); }
  // A restart: the table is forgotten and rebuilt from the file.
  void restart() {
    accounts::clear_sessions_for_tests();
    load_sessions();
  }
};

TEST(SessionCookie, FirstKeloSessionPieceGivesItsWholeValue) {
  struct Case {
    const char* header;
    const char* token;
  };
  // The first piece named exactly kelo_session wins and keeps every "=" after the first one;
  // pieces are trimmed, but a space before the "=" changes the name, and pieces without "=" or
  // with an empty value give nothing.
  const Case cases[] = {
      {"theme=dark; kelo_session=abc=def==; lang=zh", "abc=def=="},
      {"kelo_session=first; kelo_session=second", "first"},
      {"  kelo_session=padded  ;x=1", "padded"},
      {"kelo_sessionx=no; xkelo_session=no; kelo_session=yes", "yes"},
      {"kelo_session; kelo_session=after-a-piece-without-equals", "after-a-piece-without-equals"},
      {"kelo_session =spaced-name", ""},
      {"kelo_session=", ""},
      {"theme=dark", ""},
      {"", ""},
      {";;;", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(accounts::session_token_from_cookie(c.header), c.token) << c.header;
}

TEST_F(Sessions, TokensAreRandomAndOnlyTheirHashesAreStored) {
  std::string token = create_session(user("13800138000", "admin"));
  std::string other = create_session(user("13800138000", "admin"));
  EXPECT_NE(token, other);
  for (const std::string& t : {token, other}) {
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // The raw token never appears in the file; entries are keyed by "sha256:" plus the token's hex
  // digest and hold the public user and the creation time, which is the fixture clock T0.
  std::string bytes = read_data_file("sessions.json");
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);  // compact
  Json stored = Json::parse(bytes);
  ASSERT_TRUE(stored.contains(session_key(token)));
  EXPECT_EQ(session_key(token), "sha256:" + sha256_hex(token));
  EXPECT_EQ(stored[session_key(token)]["user"].dump(), R"({"phone":"13800138000","role":"admin","provider":""})");
  EXPECT_EQ(stored[session_key(token)]["created_at"], T0);

  EXPECT_EQ(session_user(token)->dump(), R"({"phone":"13800138000","role":"admin","provider":""})");
  // Only the exact token resolves: the stored key itself, the token without its first character,
  // the token with one extra character, and the empty string all fail.
  for (const std::string& wrong : {std::string(), session_key(token), token.substr(1), token + "x"})
    EXPECT_FALSE(session_user(wrong)) << wrong;
}

TEST_F(Sessions, LifetimeIsAbsoluteAndExpiryRemovesFromTheFile) {
  const long ttl = settings().session_ttl_seconds;
  ASSERT_EQ(ttl, 30L * 24 * 3600);
  std::string older = create_session(user("13800138000"));
  set_now(T0 + 1);
  std::string newer = create_session(user("13900139000"));

  set_now(T0 + 1 + ttl);  // `older` is 30 days and 1 s old, `newer` exactly 30 days
  // At T0+1+ttl the older session is ttl+1 s old and is refused, and that lookup also drops it
  // from the file; the newer one, exactly ttl old, is still accepted, so a session expires only
  // once its age exceeds the lifetime.
  EXPECT_FALSE(session_user(older));
  EXPECT_FALSE(file().contains(session_key(older)));
  ASSERT_TRUE(session_user(newer));
  EXPECT_TRUE(file().contains(session_key(newer)));

  set_now(T0 + 2 + ttl);
  EXPECT_FALSE(session_user(newer));
  EXPECT_EQ(file(), Json::object());
}

TEST_F(Sessions, SessionExpiredReadsCreatedAtOrZero) {
  const double ttl = static_cast<double>(settings().session_ttl_seconds);
  struct Case {
    Json session;
    bool expired;
  };
  // A created_at that is not a number or is missing, and a session that is not an object, count as
  // time zero and so as long expired; an age of exactly ttl is valid, while ttl plus 0.5 s is not.
  const Case cases[] = {
      {{{"created_at", T0 - ttl}}, false},
      {{{"created_at", T0 - ttl - 0.5}}, true},
      {{{"created_at", T0}}, false},
      {{{"created_at", ""}}, true},
      {Json::object(), true},
      {Json::array(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(accounts::session_expired(c.session), c.expired) << c.session.dump();
}

TEST_F(Sessions, RestartKeepsEveryUnexpiredSession) {
  std::string old_one = create_session(user("13800138000"));
  set_now(T0 + 100);
  std::string a = create_session(user("13900139000"));
  std::string b = create_session(user("13700137000", "admin"));
  // At T0+50+ttl the first session is ttl+50 s old and the other two are ttl-50 s old, so loading
  // keeps exactly those two.
  set_now(T0 + 50 + settings().session_ttl_seconds);

  restart();
  EXPECT_EQ(accounts::session_count_for_tests(), 2u);
  EXPECT_FALSE(session_user(old_one));
  EXPECT_EQ((*session_user(a))["phone"], "13900139000");
  EXPECT_EQ((*session_user(b))["role"], "admin");
}

TEST_F(Sessions, RawTokenFileIsTakenOverAndRewrittenHashed) {
  // Entries keyed by raw tokens must be rehashed on load; the expired one (40 days against a
  // 30-day lifetime), the one without a user and the one that is not an object are dropped, and
  // the file is rewritten.
  Json old_file = {
      {"raw-token-one", {{"user", {{"phone", "13800138000"}, {"role", "user"}, {"provider", ""}}}, {"created_at", T0 - 10}}},
      {"raw-token-expired", {{"user", {{"phone", "13900139000"}, {"role", "user"}}}, {"created_at", T0 - 40 * 86400}}},
      {"raw-token-no-user", {{"created_at", T0}}},
      {"raw-token-not-object", 5},
  };
  write_data_file("sessions.json", old_file.dump());
  load_sessions();

  ASSERT_TRUE(session_user("raw-token-one"));
  EXPECT_EQ((*session_user("raw-token-one"))["phone"], "13800138000");
  EXPECT_FALSE(session_user("raw-token-expired"));
  std::string bytes = read_data_file("sessions.json");
  EXPECT_EQ(bytes.find("raw-token"), std::string::npos);
  Json rewritten = Json::parse(bytes);
  ASSERT_EQ(rewritten.size(), 1u);
  // One entry is left, under a hashed key, and raw-token-one still resolves from it after a
  // restart.
  EXPECT_EQ(rewritten.begin().key(),
            "sha256:25882f5de47846dd80731bc73d0bf0796a7510be74d616aea0da26d84fe0c78d");

  restart();
  EXPECT_TRUE(session_user("raw-token-one"));
}

TEST_F(Sessions, DamagedFileLeavesTheTableAsItIs) {
  std::string token = create_session(user("13800138000"));
  const std::string full = read_data_file("sessions.json");
  const std::string damaged[] = {"", "{", "[]", "null", "garbage", full.substr(0, full.size() / 2)};
  for (const std::string& bytes : damaged) {
    write_data_file("sessions.json", bytes);
    // Loading a damaged file while sessions are in memory keeps them rather than signing everyone
    // out.
    load_sessions();
    EXPECT_TRUE(session_user(token)) << bytes;
    accounts::clear_sessions_for_tests();
    load_sessions();  // at start the table is empty: everybody signs in again
    EXPECT_EQ(accounts::session_count_for_tests(), 0u) << bytes;
    EXPECT_FALSE(session_user(token)) << bytes;
    write_data_file("sessions.json", full);
    load_sessions();
  }
}

TEST_F(Sessions, EndingsAndProfileChangesReachTheFile) {
  std::string p1 = create_session(user("13800138000"));
  std::string p2 = create_session(user("13800138000"));
  std::string q = create_session(user("13900139000"));

  // The edit reaches every session of that phone and is saved, so both of its sessions show the
  // nickname after a restart, while the other phone's session is untouched.
  accounts::update_session_users("13800138000", [](Json& u) {
    u["nickname"] = "小王";
    u["avatar"] = "";
  });
  restart();
  EXPECT_EQ((*session_user(p1))["nickname"], "小王");
  EXPECT_EQ((*session_user(p2))["nickname"], "小王");
  EXPECT_FALSE(session_user(q)->contains("nickname"));

  accounts::drop_sessions_of_phone("");
  accounts::drop_sessions_of_phone("1380013800");  // a prefix is not the phone
  // Neither an empty phone nor a prefix matches, so all three sessions remain.
  EXPECT_EQ(accounts::session_count_for_tests(), 3u);
  accounts::drop_sessions_of_phone("13800138000");
  restart();
  EXPECT_FALSE(session_user(p1));
  EXPECT_FALSE(session_user(p2));
  EXPECT_TRUE(session_user(q));

  // end_session reports whether a session was removed: true the first time, and false for a token
  // already ended or an empty one; with p1 and p2 already dropped, the file is then empty.
  EXPECT_TRUE(accounts::end_session(q));
  EXPECT_FALSE(accounts::end_session(q));
  EXPECT_FALSE(accounts::end_session(""));
  EXPECT_EQ(file(), Json::object());
}

TEST_F(Sessions, ConcurrentSignInsAndOutsLeaveTheFileEqualToTheTable) {
  constexpr int THREADS = 6, ROUNDS = 30;
  std::vector<std::vector<std::string>> kept(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &kept] {
      for (int i = 0; i < ROUNDS; ++i) {
        std::string phone = "13" + std::to_string(100000000 + t * 100 + i);
        std::string token = create_session(user(phone));
        // Even rounds sign out at once and odd rounds keep the token: 15 per thread, 90 in all,
        // with distinct phones because i stays below 100.
        if (i % 2 == 0) EXPECT_TRUE(accounts::end_session(token));
        else kept[t].push_back(token);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  size_t expected = 0;
  for (const auto& tokens : kept) expected += tokens.size();
  // The file must hold exactly the kept sessions; a save that overwrote another thread's change
  // would leave it short or stale, and the reload checks the same count from disk.
  EXPECT_EQ(file().size(), expected);
  restart();
  EXPECT_EQ(accounts::session_count_for_tests(), expected);
  for (const auto& tokens : kept)
    for (const std::string& token : tokens) EXPECT_TRUE(session_user(token));
}

}  // namespace kelo::accounts_test::sessions
