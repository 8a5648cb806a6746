// The user store: phone numbers, password hashes, reading damaged stores, the backup kept by
// each write, the administrator's forced password change and concurrent writers.
#include <thread>
#include <vector>

#include "accounts/user_store.h"
#include "accounts_test_util.h"
#include "core/digest.h"

namespace kelo::accounts_test::user_store {

using accounts::admin_password_is_default;
using accounts::password_hash;
using accounts::verify_password;

using UserStore = AccountsTest;

// normalize_phone keeps only ASCII digits; is_valid_phone accepts any text whose digits number
// exactly eleven and start with 1, so "+86 …" fails with its thirteen digits.
TEST(PhoneNumbers, NormaliseToDigitsAndValidateElevenStartingWithOne) {
  struct Case {
    std::string text, normalised;
    bool valid;
  };
  const Case cases[] = {
      {"+86 138-0013-8000", "8613800138000", false},
      {"138 0013 8000", "13800138000", true},
      {"(138)0013-8000", "13800138000", true},
      {"23800138000", "23800138000", false},
      {"1380013800", "1380013800", false},
      {"138001380001", "138001380001", false},
      {"１３８００１３８０００", "", false},  // full-width digits are not decimal ASCII digits
      {"abc", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accounts::normalize_phone(c.text), c.normalised) << c.text;
    EXPECT_EQ(accounts::is_valid_phone(c.text), c.valid) << c.text;
  }
}

TEST(PasswordHashes, AreSaltedAndVerify) {
  const std::string salt = "0123456789abcdef0123456789abcdef";
  // With a given salt the result is fixed, in the form "sha256$", then the salt, then "$", then a
  // 64-digit hex digest.
  EXPECT_EQ(password_hash("密码123", salt),
            "sha256$" + salt + "$ed8ab425cc8be6733e9bf68d962a50db08cbe208859e43a6a578d34cf0fadd10");

  // Without a salt, each call draws a fresh 32-character one, so the same password hashes
  // differently; the length is 7 + 32 + 1 + 64 = 104.
  std::string first = password_hash("secret");
  std::string second = password_hash("secret");
  EXPECT_NE(first, second);
  for (const std::string& stored : {first, second}) {
    ASSERT_EQ(stored.size(), 7 + 32 + 1 + 64) << stored;
    EXPECT_EQ(stored.rfind("sha256$", 0), 0u);
    EXPECT_TRUE(verify_password("secret", stored));
    // Verification is case-sensitive, and an empty password never passes.
    EXPECT_FALSE(verify_password("Secret", stored));
    EXPECT_FALSE(verify_password("", stored));
  }
}

TEST(PasswordHashes, MalformedStoredTextsNeverVerify) {
  const std::string empty_salt_digest = sha256_hex(":pw");
  const std::string abc_digest = sha256_hex("abc:pw");
  // The digest covers the salt, ":" and the password, as this valid control case shows; every
  // entry below breaks one part of that format.
  ASSERT_TRUE(verify_password("pw", "sha256$abc$" + abc_digest));
  const std::string stored[] = {
      "sha256$$" + empty_salt_digest,  // empty salt, even though its digest matches
      "sha256$$",
      "sha256" + abc_digest,           // no "$" at all
      "sha256$abc",                    // two parts
      "md5$abc$" + abc_digest,         // another scheme with a matching digest
      "SHA256$abc$" + abc_digest,
      "sha256$abc$" + abc_digest + "$",  // the digest keeps further "$" and then differs
      "sha256$abc$" + abc_digest.substr(0, 63),
      "",
  };
  for (const std::string& s : stored) EXPECT_FALSE(verify_password("pw", s)) << s;
}

TEST_F(UserStore, ReadsDamagedOrForeignFilesAsEmptyKeepingOtherKeys) {
  struct Case {
    const char* bytes;  // nullptr: no file
    const char* expected;
  };
  // A missing, empty, truncated, non-object or undecodable file reads as an empty users map;
  // inside an object, only a non-object users value is replaced, and a missing one is appended
  // after the keys already there.
  const Case cases[] = {
      {nullptr, R"({"users":{}})"},
      {"[]", R"({"users":{}})"},
      {"", R"({"users":{}})"},
      {"{\"users\": {\"1", R"({"users":{}})"},
      {"\"text\"", R"({"users":{}})"},
      {"{\"users\": \"\xff\xfe\"}", R"({"users":{}})"},
      {R"({"version": 2, "users": [1, 2], "extra": {"a": 1}})", R"({"version":2,"users":{},"extra":{"a":1}})"},
      {R"({"version": 2})", R"({"version":2,"users":{}})"},
      {R"({"users": {"13800138000": {"phone": "13800138000", "nickname": "小王"}}})",
       R"({"users":{"13800138000":{"phone":"13800138000","nickname":"小王"}}})"},
  };
  for (const Case& c : cases) {
    fs::remove(accounts::users_path());
    if (c.bytes) write_data_file("users.json", c.bytes);
    EXPECT_EQ(dump_json_compact(accounts::read_users()), c.expected) << (c.bytes ? c.bytes : "(no file)");
  }
}

TEST_F(UserStore, WritesAtomicallyKeepingThePreviousBytesAsBackup) {
  Json store = Json::parse(R"({"users": {"13800138000": {"phone": "13800138000", "nickname": "小王"}}, "v": 1})");
  // Written with no earlier file present, the store is pretty JSON and no backup appears.
  accounts::write_users(store);
  EXPECT_EQ(read_data_file("users.json"), dump_json_pretty(store));
  EXPECT_NE(read_data_file("users.json").find("小王"), std::string::npos);  // non-ASCII as is
  EXPECT_FALSE(fs::exists(data_path("users.json.bak")));

  const std::string previous = "{ \"users\" : {} ,\n\"kept\": \"bytes as they were\" }\n";
  write_data_file("users.json", previous);
  // When a file already exists, its exact previous bytes, spacing included, become users.json.bak
  // before the new store replaces it.
  accounts::write_users(store);
  EXPECT_EQ(read_data_file("users.json.bak"), previous);
  EXPECT_EQ(accounts::read_users(), store);

  // No temporary file may remain: the folder holds only the store and its backup.
  for (const auto& entry : fs::directory_iterator(temp_.path() / "data")) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "users.json" || name == "users.json.bak") << name;
  }
}

TEST_F(UserStore, DamagedStoreSurvivesLaterWrites) {
  const std::string damaged = "{\"users\": {\"13800138000\": {\"phone\": \"1380";
  write_data_file("users.json", damaged);
  // Each update reads the damaged file as an empty store and adds one key, ending with three.
  for (int i = 0; i < 3; ++i) {
    accounts::update_users([&](Json& store) {
      store["users"][std::to_string(i)] = Json::object();
      return true;
    });
  }
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(temp_.path() / "data"))
    if (entry.path().filename().string().rfind("users.json.damaged-", 0) == 0) kept.push_back(read_file(entry.path()));
  // The damaged bytes are set aside once, in a single users.json.damaged- file; the later writes,
  // which find a valid store, add no more copies.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], damaged);
  EXPECT_EQ(accounts::read_users()["users"].size(), 3u);
}

TEST_F(UserStore, AdministratorWithoutChangedPasswordIsHeldToTheChange) {
  Settings s;
  s.admin_password = "654321";
  ScopedSettings custom(s);
  struct Case {
    Json record;
    bool is_default;
  };
  // The forced change holds for an admin record with no hash, an empty hash, or a hash that
  // verifies the configured admin password, whatever its phone; a hash of another password, a
  // non-admin role or a non-object record is not held to it.
  const Case cases[] = {
      {{{"phone", "13800000000"}, {"role", "admin"}}, true},
      {{{"phone", "13800000000"}, {"role", "admin"}, {"password_hash", ""}}, true},
      {{{"phone", "13800000000"}, {"role", "admin"}, {"password_hash", password_hash("654321")}}, true},
      {{{"phone", "13900000000"}, {"role", "admin"}, {"password_hash", password_hash("654321")}}, true},
      {{{"phone", "13800000000"}, {"role", "admin"}, {"password_hash", password_hash("123456")}}, false},
      {{{"phone", "13800000000"}, {"role", "admin"}, {"password_hash", password_hash("n3w-pass")}}, false},
      {{{"phone", "13800000000"}, {"role", "user"}}, false},
      {{{"phone", "13800000000"}}, false},
      {Json::array(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(admin_password_is_default(c.record), c.is_default) << c.record.dump();
}

TEST(PublicUsers, CarryPhoneRoleProviderAndTheStoreKey) {
  struct Case {
    Json record;
    const char* public_form;
    const char* key;
  };
  // public_user keeps only phone, role and provider, turning a non-string phone into "" and a
  // missing or null role into "user"; the store key is the phone when there is one, otherwise a
  // provider-based key, and it comes out the same from the public form.
  const Case cases[] = {
      {{{"phone", "13800138000"}, {"role", "admin"}, {"password_hash", "x"}, {"nickname", "n"}},
       R"({"phone":"13800138000","role":"admin","provider":""})", "13800138000"},
      {{{"provider", "wechat"}}, R"({"phone":"","role":"user","provider":"wechat"})", "wechat:test"},
      {{{"phone", ""}, {"provider", "wechat"}}, R"({"phone":"","role":"user","provider":"wechat"})", "wechat:test"},
      {{{"phone", 13800138000LL}, {"role", nullptr}}, R"({"phone":"","role":"user","provider":""})", ""},
      {Json::object(), R"({"phone":"","role":"user","provider":""})", ""},
      {"not a record", R"({"phone":"","role":"user","provider":""})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump_json_compact(accounts::public_user(c.record)), c.public_form) << c.record.dump();
    EXPECT_EQ(accounts::user_store_key(c.record), c.key) << c.record.dump();
    EXPECT_EQ(accounts::user_store_key(accounts::public_user(c.record)), c.key) << c.record.dump();
  }
}

TEST_F(UserStore, ConcurrentWritersLoseNothing) {
  constexpr int THREADS = 6, CHANGES = 20;
  write_data_file("users.json", R"({"users": {}, "counter": 0})");
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < CHANGES; ++i) {
        // The counter is read and bumped inside the callback, so it ends at 6 × 20 = 120 only if
        // each update runs alone against the latest store.
        accounts::update_users([&](Json& store) {
          std::string phone = "13" + std::to_string(100000000 + t * 1000 + i);
          store["users"][phone] = {{"phone", phone}, {"role", "user"}};
          store["counter"] = store["counter"].get<int>() + 1;
          return true;
        });
        // A plain read between writes always sees a whole store.
        EXPECT_TRUE(accounts::read_users().contains("counter"));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  Json store = accounts::read_users();
  EXPECT_EQ(store["counter"], THREADS * CHANGES);
  // There are 120 distinct phones, since t*1000+i never repeats while i stays below 20.
  EXPECT_EQ(store["users"].size(), static_cast<size_t>(THREADS * CHANGES));
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(temp_.path() / "data"))
    leftovers += entry.path().filename().string().find("tmp") != std::string::npos;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(UserStore, ChangeThatDeclinesWritesNothing) {
  // A callback returning false means no change, so not even an empty store file is created.
  accounts::update_users([](Json&) { return false; });
  EXPECT_FALSE(fs::exists(accounts::users_path()));
}

}  // namespace kelo::accounts_test::user_store
