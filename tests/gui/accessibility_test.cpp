// The installed program read and pressed through the accessibility bus, as a
// screen reader or a switch device does: on a private session bus of the
// test's own, whose bus launcher starts the accessibility bus and its
// registry when first asked, and ends them when the session bus ends.
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "temp_dir.h"

#include <atspi/atspi.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Longer than this, a query would be a wait that a reader's user hears.
constexpr auto answer_limit = 500ms;

// The session bus every case of this program talks on; the updater finds
// the accessibility bus through it, and so does libatspi here.
class SessionBus : public testing::Environment {
public:
    void SetUp() override
    {
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus_->wait_for_output("\n", 10s)) << "no session bus: " << bus_->errors();
        std::string address = bus_->output();
        address.erase(address.find('\n'));
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_EQ(0, atspi_init());
    }
    void TearDown() override
    {
        atspi_exit();
        bus_.reset();
    }

private:
    std::unique_ptr<Child> bus_;
};

[[maybe_unused]] testing::Environment *const session_bus = testing::AddGlobalTestEnvironment(new SessionBus);

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

std::string take_text(gchar *text)
{
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

// Every query the test makes goes through here, which keeps the longest
// wait for an answer.
class Reader {
public:
    template <typename Query>
    auto timed(Query query)
    {
        const auto start = std::chrono::steady_clock::now();
        auto answer = query();
        longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start));
        return answer;
    }
    std::chrono::milliseconds longest() const { return longest_; }

    std::string name(AtspiAccessible *object)
    {
        return timed([&] { return take_text(atspi_accessible_get_name(object, nullptr)); });
    }
    std::string description(AtspiAccessible *object)
    {
        return timed([&] { return take_text(atspi_accessible_get_description(object, nullptr)); });
    }
    double value(AtspiAccessible *object)
    {
        return timed([&] {
            std::unique_ptr<AtspiValue, Unref> value(atspi_accessible_get_value_iface(object));
            return value ? atspi_value_get_current_value(value.get(), nullptr) : -1.0;
        });
    }
    bool sensitive(AtspiAccessible *object)
    {
        return timed([&] {
            std::unique_ptr<AtspiStateSet, Unref> states(atspi_accessible_get_state_set(object));
            return states && atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
        });
    }
    bool press(AtspiAccessible *object)
    {
        return timed([&] {
            std::unique_ptr<AtspiAction, Unref> action(atspi_accessible_get_action_iface(object));
            return action && atspi_action_do_action(action.get(), 0, nullptr);
        });
    }

private:
    std::chrono::milliseconds longest_{0};
};

// The first object under `object` with this role (and name, unless empty).
Accessible find(AtspiAccessible *object, AtspiRole role, const std::string &name = "")
{
    // Its states kept, so that an event about it need not ask for them.
    if (AtspiStateSet *states = atspi_accessible_get_state_set(object))
        g_object_unref(states);
    if (atspi_accessible_get_role(object, nullptr) == role &&
        (name.empty() || take_text(atspi_accessible_get_name(object, nullptr)) == name))
        return Accessible(ATSPI_ACCESSIBLE(g_object_ref(object)));
    const int children = atspi_accessible_get_child_count(object, nullptr);
    for (int i = 0; i < children; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(object, i, nullptr));
        if (!child)
            continue;
        if (Accessible found = find(child.get(), role, name))
            return found;
    }
    return nullptr;
}

// The names the bar is told to have, as a screen reader hears of them.
std::vector<std::string> announced;

void name_changed(AtspiEvent *event, void *)
{
    if (atspi_accessible_get_role(event->source, nullptr) == ATSPI_ROLE_PROGRESS_BAR &&
        G_VALUE_HOLDS_STRING(&event->any_data))
        announced.emplace_back(g_value_get_string(&event->any_data));
}

// Runs the main loop, which delivers the bus's events, until done() holds.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s)
{
    return wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
    }, limit);
}

class Accessibility : public testing::Test {
protected:
    ScopedTempDir root{"upgrade a11y"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    std::string package = std::string(2000, 'p');
    std::atomic<int> package_status{200};
    // The package comes a byte at a time until the test has seen the bar move.
    std::atomic<bool> trickle{false};
    std::atomic<bool> rest_may_come{false};
    // The server sends nothing while this holds: libcurl then reports
    // progress only once a second.
    std::atomic<bool> silent{false};
    std::unique_ptr<AtspiEventListener, Unref> listener{atspi_event_listener_new(name_changed, nullptr, nullptr)};
    std::unique_ptr<Child> updater;
    Accessible application, button, bar;
    Reader reader;
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        announced.clear();
        ASSERT_TRUE(atspi_event_listener_register(listener.get(), "object:property-change:accessible-name",
                                                  nullptr));
        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(R"({"lastest-version": "1.1", "url": ")" + server.url("/pkg/tool-1.1.tgz") +
                                R"(", "descriptor": "a11y"})", "application/json");
        });
        server.http().Get("/pkg/tool-1.1.tgz", [this](const test_http::Request &, test_http::Response &res) {
            res.status = package_status;
            if (package_status != 200 || !trickle) {
                res.set_content(package, "application/gzip");
                return;
            }
            res.set_content_provider(package.size(), "application/gzip",
                                     [this](size_t offset, size_t, test_http::DataSink &sink) {
                                         if (silent)
                                             return server.hold(5ms);
                                         if (rest_may_come)
                                             return sink.write(package.data() + offset, package.size() - offset);
                                         return sink.write(package.data() + offset, 1) && server.hold(5ms);
                                     });
        });
        server.start();
    }

    void TearDown() override
    {
        atspi_event_listener_deregister(listener.get(), "object:property-change:accessible-name", nullptr);
    }

    // Starts the installed updater with its accessibility bridge (which the
    // test programs' environment turns off), and finds its button and bar
    // once the first check has offered the release.
    void start_updater()
    {
        updater = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/env", "-u", "NO_AT_BRIDGE", (inst / "upgrade").string(),
                                     server.url("/version.json")},
            work.string());
        const int pid = updater->pid();
        ASSERT_TRUE(wait_for([&] {
            Accessible desktop(atspi_get_desktop(0));
            const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
            for (int i = 0; i < apps && !application; ++i) {
                Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
                if (app && static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)) == pid)
                    application = std::move(app);
            }
            return application != nullptr;
        })) << "the updater never showed on the accessibility bus: " << updater->errors();
        // Names and descriptions are asked of the updater at every read;
        // the rest is kept as libatspi does, whose event handlers would
        // otherwise ask the updater from inside a call and wait for ever.
        atspi_accessible_set_cache_mask(
            application.get(),
            static_cast<AtspiCache>(ATSPI_CACHE_DEFAULT & ~(ATSPI_CACHE_NAME | ATSPI_CACHE_DESCRIPTION)));
        ASSERT_TRUE(wait_for([&] {
            button = find(application.get(), ATSPI_ROLE_PUSH_BUTTON, "upgrade");
            bar = find(application.get(), ATSPI_ROLE_PROGRESS_BAR);
            return button && bar && reader.sensitive(button.get()) && reader.name(bar.get()) == "ready";
        })) << "no usable button and ready bar";
    }
};

// Why a press came to nothing is the bar's name, announced as it changes,
// and the button's description, read with it when it has the focus again.
TEST_F(Accessibility, TheBarsWordsAfterARefusalReachTheReader)
{
    package_status = 404;
    ASSERT_NO_FATAL_FAILURE(start_updater());
    EXPECT_TRUE(reader.press(button.get()));
    EXPECT_TRUE(wait_for([&] { return reader.name(bar.get()) == "download failed: HTTP 404"; }))
        << reader.name(bar.get());
    EXPECT_EQ("download failed: HTTP 404", reader.description(button.get()));
    EXPECT_TRUE(wait_for([&] {
        return std::count(announced.begin(), announced.end(), "download failed: HTTP 404") > 0;
    })) << "the change of name was never announced";
    EXPECT_TRUE(wait_for([&] { return reader.sensitive(button.get()); })) << "press again";
    EXPECT_LT(reader.longest(), answer_limit);
}

// Pressed through the bus, the press returns at once and the download
// happens after it: every query is answered while the package comes, and
// the bar's value is seen to move.
TEST_F(Accessibility, APressThroughTheBusLeavesTheWindowAnswering)
{
    trickle = true;
    ASSERT_NO_FATAL_FAILURE(start_updater());
    EXPECT_TRUE(reader.press(button.get()));
    EXPECT_LT(reader.longest(), answer_limit) << "the press waited for the action";
    std::set<double> seen;
    EXPECT_TRUE(wait_for([&] {
        const double value = reader.value(bar.get());
        if (value > 0 && value < 1)
            seen.insert(value);
        return seen.size() >= 3;
    })) << "the bar's value did not move: " << seen.size() << " values seen";
    EXPECT_FALSE(reader.sensitive(button.get())) << "greyed while the action runs";
    // A server that falls silent for a while: every query is still answered
    // at once, asked for two seconds, twice the time libcurl leaves between
    // its own progress calls then.
    silent = true;
    const auto silence_ends = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < silence_ends)
        reader.value(bar.get());
    EXPECT_LT(reader.longest(), answer_limit) << "a query waited while the server was silent";
    rest_may_come = true;
    silent = false;
    EXPECT_TRUE(wait_for([&] { return reader.name(bar.get()) == "installed"; })) << reader.name(bar.get());
    EXPECT_EQ(1.0, reader.value(bar.get()));
    EXPECT_LT(reader.longest(), answer_limit);
}

}  // namespace
