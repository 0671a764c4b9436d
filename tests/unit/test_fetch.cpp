// The updater's side of the download helper: what it makes of each way a
// helper can answer, crash or say nothing. Stand-in helpers are shell scripts.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/posix.h"
#include "fake_app.h"
#include "linux/fetch.h"

namespace {

namespace fs = std::filesystem;
using kiln::os::FetchPriority;

// One request to its end, the event loop turning meanwhile.
kiln::Result<long> run_fetch(const std::string& program, const kiln::os::FetchRequest& request, int body_fd,
                             kiln::UpdateProgress progress = nullptr, FetchPriority priority = FetchPriority::Normal) {
    std::optional<kiln::Result<long>> result;
    kiln::os::fetch(program, request, body_fd, std::move(progress), priority,
                     [&](kiln::Result<long> got) { result.emplace(std::move(got)); });
    EXPECT_FALSE(result) << "answered during the call";
    while (!result) g_main_context_iteration(nullptr, TRUE);
    return std::move(*result);
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nibwright-fetch-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string helper(const std::string& name, const std::string& body) {
        const auto path = (dir_ / name).string();
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    static kiln::os::FetchRequest request() {
        kiln::os::FetchRequest r;
        r.what = "the update manifest";
        r.accept = "application/json";
        r.timeout_ms = 30'000;
        r.max_size = 1 << 20;
        r.max_size_text = "1 MiB";
        r.url = "https://updates.example.test/manifest";
        r.user_agent = "nibwright/1.0.0";
        return r;
    }

    static std::string contents(int fd) {
        std::string out(4096, '\0');
        const ssize_t n = pread(fd, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    fs::path dir_;
};

TEST_F(FetchTest, AnsweredHelpersGiveTheirStatusOrTheirErrorText) {
    struct Case {
        const char* name;
        const char* script;
        std::optional<long> status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"status", R"(cat >/dev/null; echo '{"status":204}')", 204, ""},
        {"error text unchanged", R"(cat >/dev/null; echo '{"error":"the update manifest request failed with HTTP 500"}')",
         std::nullopt, "the update manifest request failed with HTTP 500"},
        {"noise before the answer", R"(cat >/dev/null; echo 'not json'; echo '[1,2]'; echo '{"status":200}')", 200, ""},
        {"no answer", "cat >/dev/null; exit 0", std::nullopt,
         "could not download the update manifest: the download helper ended without an answer"},
        {"crash", "kill -SEGV $$", std::nullopt,
         "could not download the update manifest: the download helper ended with signal 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = memfd_create("body", MFD_CLOEXEC);
        auto result = run_fetch(helper("h", c.script), request(), fd);
        close(fd);
        if (c.status) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, *c.status);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST_F(FetchTest, TheHelperGetsTheRequestAndWritesTheBodyWithProgress) {
    // Answers only when it was asked for this URL.
    const auto h = helper("h", R"(
req=$(cat)
case "$req" in *'"url":"https://updates.example.test/manifest"'*) ;; *) echo '{"error":"wrong request"}'; exit 0;; esac
printf 'hello' >&3
echo '{"progress":[5,-1]}'
printf ' world' >&3
echo '{"progress":[11,11]}'
echo '{"status":200}')");
    const int fd = memfd_create("body", MFD_CLOEXEC);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
    const kiln::UpdateProgress progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        seen.emplace_back(received, total);
    };
    auto result = run_fetch(h, request(), fd, progress);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, 200);
    EXPECT_EQ(contents(fd), "hello world");
    close(fd);
    const std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> want = {{5, std::nullopt}, {11, 11}};
    EXPECT_EQ(seen, want);
}

TEST_F(FetchTest, ABackgroundCheckRunsOnIdleTimeOnlyAndADownloadDoesNot) {
    const auto h = helper("h", R"sh(cat >/dev/null
case "$(chrt -p $$)" in *SCHED_IDLE*) echo '{"status":201}';; *) echo '{"status":200}';; esac)sh");
    const int fd = memfd_create("body", MFD_CLOEXEC);
    auto background = run_fetch(h, request(), fd, nullptr, FetchPriority::Background);
    auto normal = run_fetch(h, request(), fd);
    close(fd);
    ASSERT_TRUE(background && normal);
    EXPECT_EQ(*background, 201);
    EXPECT_EQ(*normal, 200);
}

TEST_F(FetchTest, TheHelperCarriedInTheProgramRunsFromMemoryAndJudgesTheAddress) {
    auto helper_fd = kiln::os::open_fetch_helper();
    ASSERT_TRUE(helper_fd) << helper_fd.error().message;
    const std::string program = "/proc/self/fd/" + std::to_string(*helper_fd);
    const int fd = memfd_create("body", MFD_CLOEXEC);
    for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
             {"http://updates.example.test/manifest", "the update manifest address is not an https address"},
             {"https://", "the update manifest address is not a valid URL"},
         }) {
        auto r = request();
        r.url = url;
        auto result = run_fetch(program, r, fd, nullptr, FetchPriority::Background);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().message, error);
    }
    close(fd);
    close(*helper_fd);
}

// Credentials in an address: refused before any helper starts, and by the
// helper itself (which also judges each redirect), never shown in the clear.
TEST_F(FetchTest, AnAddressWithCredentialsIsRefusedBeforeAnythingIsRequested) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:secret@updates.example.test/p", "https://***@updates.example.test/p"},
        {"https://user@updates.example.test/p", "https://***@updates.example.test/p"},
        {"https://:secret@updates.example.test/p", "https://***@updates.example.test/p"},
        {"https://@updates.example.test/p", "https://***@updates.example.test/p"},
        {"https:/user:secret@updates.example.test/p", "https:/***@updates.example.test/p"},
        {"https:///user:secret@updates.example.test/p", "https:///***@updates.example.test/p"},
    };
    const auto started = dir_ / "started";
    const auto stand_in = helper("h", "touch '" + started.string() + "'; cat >/dev/null; echo '{\"status\":200}'");

    // The helper as the program carries it, run on its own.
    auto carried = kiln::os::open_fetch_helper();
    ASSERT_TRUE(carried) << carried.error().message;
    const auto real = dir_ / "kiln-fetch";
    fs::copy_file("/proc/self/fd/" + std::to_string(*carried), real);
    close(*carried);
    fs::permissions(real, fs::perms::owner_all);

    const int fd = memfd_create("body", MFD_CLOEXEC);
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        auto r = request();
        r.what = "the update package";
        r.url = url;
        auto result = run_fetch(stand_in, r, fd);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "the update package address has a user name or password in it: " + shown);
        EXPECT_FALSE(fs::exists(started)) << "a helper was started";

        std::ofstream(dir_ / "request.json") << r.to_json().dump();
        const std::string command = real.string() + " <" + (dir_ / "request.json").string() + " >" +
                                    (dir_ / "answer").string() + " 3>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(dir_ / "answer");
        const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(nlohmann::json::parse(answer, nullptr, false),
                  (nlohmann::json{{"error", "the update package address has a user name or password in it: " + shown}}));
    }
    close(fd);
}

// A proxy on loopback that records what it is asked and turns every
// tunnel down, as a proxy that refuses the update host does.
class RefusingProxy {
public:
    RefusingProxy() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(listen(fd_.get(), 8), 0);
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            kiln::core::Fd client(accept(fd_.get(), nullptr, nullptr));
            if (!client) return;
            char buf[4096];
            while (heard_.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(client.get(), buf, sizeof buf);
                if (n <= 0) return;
                heard_.append(buf, static_cast<std::size_t>(n));
            }
            const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            (void)!write(client.get(), no.data(), no.size());
        });
    }
    ~RefusingProxy() { heard(); }
    int port() const { return port_; }
    // What it was asked, once the one request has been served.
    std::string heard() {
        shutdown(fd_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        return heard_;
    }

private:
    kiln::core::Fd fd_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port_ = 0;
    std::string heard_;
    std::thread thread_;
};

TEST(ProxyForHelper, TakesTheFirstProxyItCanUse) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"direct://"}, ""},
        {{"http://proxy.example.test:3128", "direct://"}, "http://proxy.example.test:3128"},
        {{"HTTP://user:pw@proxy.example.test:3128"}, "http://user:pw@proxy.example.test:3128"},
        {{"https://proxy.example.test:443"}, "https://proxy.example.test:443"},
        {{"socks5://proxy.example.test:1080"}, "socks5h://proxy.example.test:1080"},
        {{"socks://proxy.example.test:1080"}, "socks5h://proxy.example.test:1080"},
        {{"socks4a://proxy.example.test:1080"}, "socks4a://proxy.example.test:1080"},
        {{"socks4://proxy.example.test:1080"}, "socks4://proxy.example.test:1080"},
        {{"ftp://proxy.example.test:21", "direct://"}, ""},
    };
    for (const auto& [proxies, want] : cases) {
        auto got = kiln::os::proxy_for_helper(proxies);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, want);
    }
    auto none = kiln::os::proxy_for_helper({"ftp://user:secret@proxy.example.test:21", "gopher://p.example.test"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "the system's proxy settings name no proxy it can use "
                                    "(ftp://***@proxy.example.test:21, gopher://p.example.test)");
}

// The helper as the program carries it, given the proxy (or none): it goes
// through exactly that, whatever the environment says, and names a proxy
// that fails without its credentials.
TEST_F(FetchTest, TheHelperGoesThroughTheProxyItIsGivenAndNothingElse) {
    auto carried = kiln::os::open_fetch_helper();
    ASSERT_TRUE(carried) << carried.error().message;
    const auto real = dir_ / "kiln-fetch";
    fs::copy_file("/proc/self/fd/" + std::to_string(*carried), real);
    close(*carried);
    fs::permissions(real, fs::perms::owner_all);
    const auto run = [&](const kiln::os::FetchRequest& r, const std::string& env = "") {
        std::ofstream(dir_ / "request.json") << r.to_json().dump();
        const std::string command = env + " " + real.string() + " <" + (dir_ / "request.json").string() + " >" +
                                    (dir_ / "answer").string() + " 3>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(dir_ / "answer");
        const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return nlohmann::json::parse(answer, nullptr, false).value("error", std::string());
    };
    // A port nobody listens on.
    int closed = 0;
    {
        RefusingProxy gone;
        closed = gone.port();
    }

    {
        RefusingProxy proxy;
        auto r = request();
        r.proxy = "http://writer:secret@127.0.0.1:" + std::to_string(proxy.port());
        EXPECT_EQ(run(r), "could not download the update manifest: the proxy http://***@127.0.0.1:" +
                              std::to_string(proxy.port()) +
                              " refused the connection to updates.example.test (HTTP 403)");
        const std::string heard = proxy.heard();
        EXPECT_EQ(heard.substr(0, heard.find("\r\n")), "CONNECT updates.example.test:443 HTTP/1.1");
        // The credentials went to the proxy, as it asks.
        EXPECT_NE(heard.find("Proxy-Authorization: Basic d3JpdGVyOnNlY3JldA=="), std::string::npos) << heard;
    }
    {
        auto r = request();
        r.proxy = "http://writer:secret@127.0.0.1:" + std::to_string(closed);
        const std::string error = run(r);
        const std::string start = "could not download the update manifest through the proxy http://***@127.0.0.1:" +
                                  std::to_string(closed) + ": ";
        EXPECT_EQ(error.substr(0, start.size()), start) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
    {
        // None given: a direct connection, though the environment names one.
        RefusingProxy proxy;
        auto r = request();
        r.url = "https://127.0.0.1:" + std::to_string(closed) + "/manifest";
        const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
        const std::string error = run(r, "https_proxy=" + at + " HTTPS_PROXY=" + at + " all_proxy=" + at);
        EXPECT_EQ(error.find("proxy"), std::string::npos) << error;
        EXPECT_EQ(proxy.heard(), "");
    }
}

TEST_F(FetchTest, EachRedirectIsLoggedWithoutCredentials) {
    fake::LogCapture logs;
    const auto h = helper("h", R"(cat >/dev/null
echo '{"redirect":{"from":"https://updates.example.test/manifest","to":"https://cdn.example.test/m?x=1"}}'
echo '{"redirect":{"from":"https://cdn.example.test/m?x=1","to":"https://user:secret@cdn.example.test/n"}}'
echo '{"error":"refused"}')");
    const int fd = memfd_create("body", MFD_CLOEXEC);
    auto result = run_fetch(h, request(), fd);
    close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "kiln::updater INFO the update manifest request was redirected from "
                  "https://updates.example.test/manifest to https://cdn.example.test/m?\u2026",
                  "kiln::updater INFO the update manifest request was redirected from "
                  "https://cdn.example.test/m?\u2026 to https://***@cdn.example.test/n"}));
}

TEST_F(FetchTest, AHelperThatCannotStartIsAnErrorNotAHang) {
    const int fd = memfd_create("body", MFD_CLOEXEC);
    auto result = run_fetch((dir_ / "missing").string(), request(), fd);
    close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "could not download the update manifest: cannot start the download helper: No such file or directory");
}

TEST_F(FetchTest, TheHelperStartsWithNoSignalBlocked) {
    // As in the shell, whose threads all hold the quit signals back.
    const sigset_t quit = kiln::core::quit_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &quit, &before);
    const auto h = helper("h", R"sh(cat >/dev/null
case "$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)" in 0000000000000000) echo '{"status":200}';; *) echo '{"status":500}';; esac)sh");
    const int fd = memfd_create("body", MFD_CLOEXEC);
    auto result = run_fetch(h, request(), fd);
    close(fd);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, 200);
}

TEST(FetchRequestTest, SurvivesTheTripThroughJsonAndRefusesIncompleteOnes) {
    kiln::os::FetchRequest r;
    r.what = "the update package";
    r.accept = "application/octet-stream";
    r.timeout_ms = 900'000;
    r.max_size = 256u << 20;
    r.max_size_text = "256 MiB";
    r.url = "https://example.test/p?a=\"b\"\n";
    r.user_agent = "nibwright/1.0.0";
    r.trust_pem = "-----BEGIN CERTIFICATE-----\n...";
    r.trust_hosts = {"localhost", "127.0.0.1"};
    r.proxy = "http://user:pw@proxy.example.test:3128";
    const auto back = kiln::os::FetchRequest::from_json(r.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), r.to_json());

    auto j = r.to_json();
    j.erase("url");
    EXPECT_FALSE(kiln::os::FetchRequest::from_json(j));
    j = r.to_json();
    j["max_size"] = -1;
    EXPECT_FALSE(kiln::os::FetchRequest::from_json(j));
}

}  // namespace
