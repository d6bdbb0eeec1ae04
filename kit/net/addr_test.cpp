/*
 * Checks address parsing and printing, prefix masking and matching, and the headroom and reuse of
 * Buffer blocks. The two parsing tests walk tables in which each row gives the input, whether it
 * must parse and what to expect; rows that must fail stop after that first check. The Buffer test
 * is one sequence, where each step relies on the state left by the one before.
 */
#include "kit/net/addr.h"

#include <gtest/gtest.h>

#include "kit/net/buffer.h"

namespace kit::net {
namespace {

TEST(SocksaddrTest, ParseAndPrint) {
  struct Case {
    const char* in;
    bool ok;
    const char* text;  // printed form
    bool is_ip;
  };
  // Accepted rows print back exactly as written, including the mapped address, the final dot and
  // port 0. The rejected ones cover a missing, empty, negative or too large port, wrong bracketing
  // and malformed names.
  const Case cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1:80", true},
      {"[::1]:443", true, "[::1]:443", true},
      {"[::ffff:10.0.0.1]:53", true, "[::ffff:10.0.0.1]:53", true},
      {"example.com:8080", true, "example.com:8080", false},
      {"_srv.example.com.:1", true, "_srv.example.com.:1", false},
      {"a-b.c:0", true, "a-b.c:0", false},
      {"example.com", false, "", false},
      {"example.com:65536", false, "", false},
      {"example.com:-1", false, "", false},
      {"example.com:", false, "", false},
      {"::1:80", false, "", false},
      {"[127.0.0.1]:80", false, "", false},
      {"-bad.com:80", false, "", false},
      {"bad-.com:80", false, "", false},
      {"sp ace.com:80", false, "", false},
      {"a..b:80", false, "", false},
      {":80", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Socksaddr::Parse(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->ToString(), c.text);
    EXPECT_EQ(r->IsIp(), c.is_ip);
    EXPECT_TRUE(r->IsValid());
  }
}

TEST(SocksaddrTest, ValidityAndUnmapping) {
  EXPECT_FALSE(Socksaddr().IsValid());
  EXPECT_FALSE(Socksaddr::FromFqdn("", 1).IsValid());
  // A label may have 63 characters, so 64 fails and 63 passes.
  EXPECT_FALSE(Socksaddr::FromFqdn(std::string(64, 'a') + ".com", 1).IsValid());
  EXPECT_TRUE(Socksaddr::FromFqdn(std::string(63, 'a') + ".com", 1).IsValid());
  auto mapped = Socksaddr::Parse("[::ffff:192.0.2.1]:5").value();
  EXPECT_TRUE(mapped.Addr().Is4In6());
  EXPECT_EQ(mapped.Unwrap().ToString(), "192.0.2.1:5");
  EXPECT_TRUE(mapped.Addr().Unmap().Is4());
  EXPECT_TRUE(IpAddr::Parse("::ffff:127.0.0.1").value().IsLoopback());
  EXPECT_EQ(Socksaddr::FromHost("::1", 1).ToString(), "[::1]:1");
}

TEST(PrefixTest, ParseMaskContains) {
  struct Case {
    const char* in;
    bool ok;
    const char* masked;
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"10.1.2.3/8", true, "10.0.0.0/8", "10.255.0.1", "11.0.0.0"},
      {"192.168.1.0/24", true, "192.168.1.0/24", "::ffff:192.168.1.9", "192.168.2.1"},
      {"2001:db8::1/32", true, "2001:db8::/32", "2001:db8:ffff::", "2001:db9::"},
      {"0.0.0.0/0", true, "0.0.0.0/0", "8.8.8.8", "::1"},
      {"1.2.3.4", true, "1.2.3.4/32", "1.2.3.4", "1.2.3.5"},
      {"10.0.0.0/33", false, "", "", ""},
      {"10.0.0.0/08", false, "", "", ""},
      {"10.0.0.0/", false, "", "", ""},
      {"::/129", false, "", "", ""},
      {"nonsense/8", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = Prefix::Parse(c.in);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->Masked().ToString(), c.masked);
    EXPECT_TRUE(p->Contains(IpAddr::Parse(c.inside).value()));
    EXPECT_FALSE(p->Contains(IpAddr::Parse(c.outside).value()));
  }
}

TEST(BufferTest, HeadroomAndPooling) {
  auto b = Buffer::Get(100, 16);
  EXPECT_EQ(b.Headroom(), 16u);
  EXPECT_TRUE(b.Empty());
  // The length 7 leaves out the literal's terminating NUL.
  b.Append(std::as_bytes(std::span("payload", 7)));
  auto head = b.Prepend(2);
  ASSERT_EQ(head.size(), 2u);
  head[0] = std::byte{'h'};
  head[1] = std::byte{':'};
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b.Data()), b.Len()), "h:payload");
  // Two of the 16 headroom bytes are already used, so a request for 100 gets the remaining 14.
  EXPECT_EQ(b.Prepend(100).size(), 14u);  // never beyond the block
  b.Reset(16);
  // Asks for 10 bytes more than are free; the length must stop at the capacity less the 16 bytes
  // of headroom.
  b.Commit(b.FreeSpace().size() + 10);  // clamped
  EXPECT_EQ(b.Len(), b.Cap() - 16);
  // Reset put the data 16 bytes into the block again, so stepping back 16 gives the block's start,
  // to compare after the release.
  const std::byte* block = b.Data() - 16;
  b.Release();
  EXPECT_FALSE(b);
  // The block comes back from this thread's pool.
  auto again = Buffer::Get(100);
  EXPECT_EQ(again.Data(), block);
  Buffer moved = std::move(again);
  // Moving hands over the block and leaves the source empty.
  EXPECT_FALSE(again);
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace kit::net
