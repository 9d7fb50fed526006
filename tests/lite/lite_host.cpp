/*
 * Wraps the adapter's C interface in values that tests can compare and gtest can print. A call
 * starts from preset outputs, runs through the function table that SetUp fills, and is then
 * reduced to a plain pointer or to an Answer that owns its texts. SetUp must therefore run before
 * any login or ask, and TearDown closes each test with a search of the trace for configured
 * passwords.
 */
#include "lite_host.h"

#include "trace_file.h"

namespace lite_test {

namespace {
char unread_text[] = "unread";
AdapterUser unread_user{unread_text, 0};
AdapterCredential unread_credential{unread_text, unread_text, unread_text};
AdapterUserInfo unread_info{0, nullptr, nullptr, nullptr, unread_text};
char *unread_roles[] = {unread_text, nullptr};
} /* namespace */

char *preset_text() { return unread_text; }
AdapterUser *preset_user() { return &unread_user; }
AdapterCredential *preset_credential() { return &unread_credential; }
AdapterUserInfo *preset_info() { return &unread_info; }
char **preset_roles() { return unread_roles; }

std::vector<AdapterParam> host_array(const Settings &settings) {
    std::vector<AdapterParam> array;
    // The pairs borrow the strings' buffers, so `settings` must outlive the array and stay
    // unchanged while it is in use. Empty settings still give one entry, the null pair, which is
    // not the same as passing no array.
    for (const auto &setting : settings)
        array.push_back(AdapterParam{setting.first.c_str(), setting.second.c_str()});
    array.push_back(AdapterParam{nullptr, nullptr});
    return array;
}

static void print_text(const std::optional<std::string> &text, std::ostream *out) {
    if (text) {
        *out << '"' << *text << '"';
    } else {
        *out << "null";
    }
}

void PrintTo(const Answer &answer, std::ostream *out) {
    *out << "{rc " << answer.rc;
    if (answer.has_credential) {
        *out << ", password ";
        print_text(answer.password, out);
        *out << ", data_source ";
        print_text(answer.data_source, out);
        *out << ", username ";
        print_text(answer.username, out);
    } else {
        *out << ", no credential";
    }
    *out << "}";
}

static std::optional<std::string> text_of(const char *text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

Answer describe(int32_t rc, const AdapterCredential *credential) {
    Answer answer;
    answer.rc = rc;
    // Kept apart from the texts, because a credential with three null texts is a different answer
    // from no credential.
    answer.has_credential = credential != nullptr;
    if (credential != nullptr) {
        answer.password = text_of(credential->password);
        answer.data_source = text_of(credential->data_source);
        answer.username = text_of(credential->username);
    }
    return answer;
}

void LiteHost::SetUp() {
    api = tavrel_test::load_adapter_or_die("libTavrelLite.so");
    // A fatal failure here keeps the test body from calling through an unloaded table.
    ASSERT_NE(api.handle, nullptr);
    trace_path = dir.file("trace.log");
}

void LiteHost::TearDown() {
    EXPECT_EQ(tavrel_test::read_file(trace_path).find(kSecretMark), std::string::npos)
        << "a password reached the trace";
}

AdapterUser *LiteHost::login(const char *user_name, const Settings *settings) {
    // Declared outside the condition so that the pairs are still alive during the call.
    std::vector<AdapterParam> array;
    if (settings != nullptr) array = host_array(*settings);
    AdapterUser *user = nullptr;
    char *error = preset_text();
    int32_t rc =
        api.Login(user_name, "unread", settings != nullptr ? array.data() : nullptr, &user, &error);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(error, nullptr);
    return user;
}

Answer LiteHost::ask(const AdapterUser *user, const char *data_source) {
    AdapterCredential *credential = preset_credential();
    char *error = preset_text();
    int32_t rc = api.GetCredentials(user, data_source, &credential, &error);
    EXPECT_EQ(error, nullptr);
    // The texts are copied before the release below, which ends the credential's life.
    Answer answer = describe(rc, credential);
    EXPECT_EQ(rc == 0, credential != nullptr) << "a credential goes with 0, and only with 0";
    host_kit::release_credential(api, credential);
    return answer;
}

std::vector<std::string> LiteHost::trace() const { return tavrel_test::trace_messages(trace_path); }

std::vector<std::string> LiteHost::trace_from(size_t count) const {
    std::vector<std::string> lines = trace();
    // Also covers a trace that has not grown: with 5 lines, a count of 5 gives an empty result and
    // a count of 3 gives the last two.
    if (count >= lines.size()) return {};
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(count),
                                    lines.end());
}

Settings LiteHost::traced(const Settings &more) const {
    Settings settings{{"tracefile", trace_path}};
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
}

} /* namespace lite_test */
