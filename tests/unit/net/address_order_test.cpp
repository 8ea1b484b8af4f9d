// The order in which a connect tries a name's addresses (IPv6 first, the
// families taking turns, duplicates dropped, the list's limit), and how the
// resolver reads address literals of both families without asking DNS.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "net/network_socket.h"

namespace {

vorn_network_address address(const std::string &text) {
  vorn_network_address a;
  if (text.find(':') != std::string::npos) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
    std::memcpy(&a.storage, &v6, sizeof v6);
    a.length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
    a = vorn_network_address_of(v4);
  }
  return a;
}

std::vector<std::string> texts(const vorn_network_address_list &list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.count; ++i) {
    char text[INET6_ADDRSTRLEN];
    out.push_back(list.items[i].text(text, sizeof text));
  }
  return out;
}

TEST(AddressOrderTest, IPv6FirstThenTheFamiliesTakeTurns) {
  using v = std::vector<std::string>;
  const struct {
    const char *name;
    v resolved;
    v tried;
  } cases[] = {
      {"nothing", {}, {}},
      {"IPv6 only", {"2001:db8::1", "2001:db8::2"}, {"2001:db8::1", "2001:db8::2"}},
      {"IPv4 only",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"IPv4 listed first", {"192.0.2.1", "::1"}, {"::1", "192.0.2.1"}},
      {"IPv6 listed first", {"::1", "127.0.0.1"}, {"::1", "127.0.0.1"}},
      {"families mixed",
       {"192.0.2.1", "192.0.2.2", "2001:db8::1", "192.0.2.3", "2001:db8::2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "192.0.2.3"}},
      {"more IPv6 than IPv4",
       {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"}},
      {"a duplicate is tried once", {"127.0.0.1", "::1", "127.0.0.1", "::1"}, {"::1", "127.0.0.1"}},
      // Ten of each: the list ends at its limit of eight, both families in it.
      {"the limit",
       {"192.0.2.1",   "192.0.2.2",   "192.0.2.3",   "192.0.2.4",   "192.0.2.5",
        "192.0.2.6",   "192.0.2.7",   "192.0.2.8",   "192.0.2.9",   "192.0.2.10",
        "2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4", "2001:db8::5",
        "2001:db8::6", "2001:db8::7", "2001:db8::8", "2001:db8::9", "2001:db8::a"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "2001:db8::3", "192.0.2.3",
        "2001:db8::4", "192.0.2.4"}},
  };
  static_assert(vorn_network_address_list::limit == 8, "the limit case counts eight");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vorn_network_address> in;
    for (const auto &t : c.resolved) in.push_back(address(t));
    vorn_network_address_list out;
    vorn_network_order_addresses(in.data(), static_cast<int>(in.size()), &out);
    EXPECT_EQ(texts(out), c.tried);
  }
}

// Literals never reach the resolver: IPv6 with or without brackets as it is,
// dotted IPv4 as four decimal numbers; numeric text of other forms, IPv6 with
// a scope and broken IPv6 are refused with a line.
TEST(ResolveAddressesTest, LiteralsAreTakenAsTheySayOrRefused) {
  const struct {
    const char *host;
    const char *address;  // null: refused
    const char *line;     // the refusal's words
  } cases[] = {
      {"::1", "::1", nullptr},
      {"[::1]", "::1", nullptr},
      {"[2001:DB8::0:1]", "2001:db8::1", nullptr},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", nullptr},
      {"010.0.0.1", "10.0.0.1", nullptr},
      {"127.0.0.1", "127.0.0.1", nullptr},
      {"fe80::1%eth0", nullptr, "is not an IPv6 address without a scope"},
      {"[fe80::1%25eth0]", nullptr, "is not an IPv6 address without a scope"},
      {"1::2::3", nullptr, "is not an IPv6 address without a scope"},
      {"[::1", nullptr, "is not an IPv6 address without a scope"},
      {"::1]", nullptr, "is not an IPv6 address without a scope"},
      {"0x7f.0.0.1", nullptr, "is not four decimal numbers"},
      {"2130706433", nullptr, "is not four decimal numbers"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    testing_support::log_capture log;
    vorn_network_address_list list;
    list.count = 3;
    const int r = vorn_network_resolve_addresses(c.host, &list);
    if (c.address == nullptr) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(list.count, 0);
      EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
      continue;
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(texts(list), std::vector<std::string>{c.address});
    // The port is the connect's to set; 0 until then.
    const vorn_network_address with = list.items[0].with_port(8080);
    const uint16_t port = list.items[0].family() == AF_INET6
                              ? reinterpret_cast<const sockaddr_in6 *>(with.get())->sin6_port
                              : reinterpret_cast<const sockaddr_in *>(with.get())->sin_port;
    EXPECT_EQ(ntohs(port), 8080);
  }
}

}  // namespace
