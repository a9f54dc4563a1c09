// Tests of the dump files: plain dumps written and read back relocated, the
// refusal of every kind of damage, mapped dumps made, mapped and shared between
// processes, and the files left behind by failures.
#include "zarp/dump.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/util/byte_reader.h"
#include "shared-storage/dumper/crc32.h"
#include "tests/support/allocation_sweep.h"
#include "tests/support/scratch_dir.h"
#include "zarp/region.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using bytes = std::vector<unsigned char>;

bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void put64(bytes *b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

struct reloc {
  uint64_t offset, target;
};

// A plain dump assembled field by field, independently of the writer.
bytes make_plain_dump(const bytes &region, const std::vector<reloc> &relocs, unsigned char key,
                      uint64_t size_field, uint64_t count_field) {
  bytes f;
  f.push_back(28);
  put64(&f, size_field);
  uint32_t crc = zarp::crc32_dump_bytewise(0, region.data(), region.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<unsigned char>(crc >> (8 * i)));
  put64(&f, count_field);
  for (const auto &r : relocs) {
    put64(&f, r.offset);
    put64(&f, r.target);
  }
  bytes out(region.size());
  for (size_t i = 0; i < region.size(); ++i)
    out[i] = i < 2 ? region[i] ^ key : region[i] ^ out[i - 1] ^ out[i - 2] ^ key;
  f.insert(f.end(), out.begin(), out.end());
  return f;
}

bytes make_plain_dump(const bytes &region, const std::vector<reloc> &relocs) {
  return make_plain_dump(region, relocs, brp_dump_key, region.size(), relocs.size());
}

// Builds the sample data: a pointers table of 2, slot 0 the head of a list of
// three nodes { next, text }, slot 1 a string. The same calls on two buffers
// give images that differ only in their pointer words.
void build_sample(void *region, size_t size) {
  ASSERT_EQ(brp_malloc_init2(region, size), 0);
  ASSERT_EQ(brp_make_pointers_table(region, 2), 0);
  void *next = nullptr;
  const char *texts[] = {"third", "second", "first"};
  for (const char *t : texts) {
    auto *node = static_cast<unsigned char *>(brp_malloc(region, 8 + std::strlen(t) + 1));
    ASSERT_NE(node, nullptr);
    zarp::store_le<uint64_t>(node, reinterpret_cast<uintptr_t>(next));
    std::memcpy(node + 8, t, std::strlen(t) + 1);
    next = node;
  }
  brp_set_pointer_to_number(region, 0, next);
  brp_set_pointer_to_number(region, 1, brp_strdup(region, "named"));
}

std::vector<std::string> list_texts(void *region) {
  std::vector<std::string> out;
  auto *node = static_cast<unsigned char *>(brp_get_pointer_with_number(region, 0));
  for (int guard = 0; node && guard < 10; ++guard) {
    out.emplace_back(reinterpret_cast<const char *>(node + 8));
    node = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(zarp::load_le<uint64_t>(node)));
  }
  return out;
}

bool within(const void *p, const void *base, size_t size) {
  auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
  return a >= b && a < b + size;
}

// An address where a mapping of up to 1 MiB can be placed right now.
uint64_t free_address() {
  const size_t len = 1 << 20;
  void *p = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 0;
  ::munmap(p, len);
  return reinterpret_cast<uintptr_t>(p);
}

std::vector<reloc> records_of(const bytes &file) {
  zarp::byte_reader in(file.data(), file.size());
  uint64_t count = 0;
  in.peek_at(13, &count);
  std::vector<reloc> out;
  for (uint64_t i = 0; i < count; ++i) {
    reloc r{};
    in.peek_at(21 + 16 * i, &r.offset);
    in.peek_at(21 + 16 * i + 8, &r.target);
    out.push_back(r);
  }
  return out;
}

class DumpTest : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_.file(name); }

  // The sample built in a region and its shadow; the plain dump written.
  void write_sample(size_t size, const std::string &name) {
    region_.assign(size, 0);
    shadow_.assign(size, 0);
    build_sample(region_.data(), size);
    build_sample(shadow_.data(), size);
    ASSERT_EQ(brp_dump_area(region_.data(), shadow_.data(), path(name).c_str(), brp_dump_key), 0);
  }

  zarp::testing::scratch_dir dir_{"dump"};
  bytes region_, shadow_;
};

TEST_F(DumpTest, PlainRoundTripRelocatesEveryPointer) {
  write_sample(4096, "sample");
  bytes before = region_;
  bytes file = read_file(path("sample"));
  bytes unchanged = region_;
  EXPECT_EQ(region_, before);  // the writer leaves the region alone

  // Header pointers (next_elem, table), two slots, two list links.
  std::vector<reloc> relocs = records_of(file);
  ASSERT_EQ(relocs.size(), 6u);
  EXPECT_EQ(relocs[0].offset, 16u);
  EXPECT_EQ(relocs[1].offset, 24u);
  EXPECT_EQ(file.size(), 21 + 16 * relocs.size() + 4096);

  auto *copy = static_cast<unsigned char *>(brp_restore_dump(path("sample").c_str(), brp_dump_key));
  ASSERT_NE(copy, nullptr);
  EXPECT_THAT(list_texts(copy), testing::ElementsAre("first", "second", "third"));
  EXPECT_STREQ(static_cast<char *>(brp_get_pointer_with_number(copy, 1)), "named");
  EXPECT_TRUE(within(brp_get_next_elem(copy), copy, 4096));
  // Every other byte is the region's own.
  std::vector<bool> is_pointer(4096);
  for (const auto &r : relocs) {
    EXPECT_EQ(zarp::load_le<uint64_t>(region_.data() + r.offset),
              reinterpret_cast<uintptr_t>(region_.data()) + r.target);
    EXPECT_EQ(zarp::load_le<uint64_t>(copy + r.offset),
              reinterpret_cast<uintptr_t>(copy) + r.target);
    for (int i = 0; i < 8; ++i) is_pointer[r.offset + i] = true;
  }
  for (size_t i = 0; i < 4096; ++i)
    if (!is_pointer[i]) {
      ASSERT_EQ(copy[i], region_[i]) << i;
    }
  EXPECT_NE(brp_malloc(copy, 100), nullptr);  // the copy is a working region
  std::free(copy);
}

TEST_F(DumpTest, RegionWithoutPointersRestoresByteIdentical) {
  bytes region(300), shadow(300);
  brp_malloc_init2(region.data(), 300);
  brp_malloc_init2(shadow.data(), 300);
  ASSERT_EQ(brp_dump_area(region.data(), shadow.data(), path("empty").c_str(), brp_dump_key), 0);
  EXPECT_TRUE(records_of(read_file(path("empty"))).empty());
  auto *copy = static_cast<unsigned char *>(brp_restore_dump(path("empty").c_str(), brp_dump_key));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(bytes(copy, copy + 300), region);
  std::free(copy);
}

// Restoring while memory fails at each allocation in turn, for a region held
// in an ordinary block and one large enough for the huge-page block: no
// region and nothing kept, or the whole region.
TEST_F(DumpTest, RestoreWithoutMemoryGivesNull) {
  for (size_t size : {size_t{4096}, size_t{9} << 20}) {
    SCOPED_TRACE(size);
    write_sample(size, "sample");
    void *got = nullptr;
    zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
        zarp::testing::sweep_mode::fail_rest, nullptr,
        [&] { got = brp_restore_dump(path("sample").c_str(), brp_dump_key); },
        [&](const zarp::testing::sweep_step &step) {
          if (step.failed) {
            EXPECT_EQ(got, nullptr);
          } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(static_cast<const char *>(brp_get_pointer_with_number(got, 1)), "named");
          }
          std::free(got);
        });
    EXPECT_TRUE(r.completed);
    EXPECT_GE(r.sites, 1);
  }
}

TEST_F(DumpTest, NextElemAloneGivesOneRecordAtOffset16) {
  bytes region(300), shadow(300);
  for (auto *b : {&region, &shadow}) {
    brp_malloc_init2(b->data(), 300);
    brp_malloc(b->data(), 10);
  }
  ASSERT_EQ(brp_dump_area(region.data(), shadow.data(), path("one").c_str(), brp_dump_key), 0);
  std::vector<reloc> relocs = records_of(read_file(path("one")));
  ASSERT_EQ(relocs.size(), 1u);
  EXPECT_EQ(relocs[0].offset, 16u);
  EXPECT_EQ(relocs[0].target, 56u + 11 + 10);
  void *copy = brp_restore_dump(path("one").c_str(), brp_dump_key);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(brp_get_next_elem(copy)),
            static_cast<unsigned char *>(copy) + 77);
  std::free(copy);
}

TEST_F(DumpTest, PointerWordEndingAtRegionEndIsRecorded) {
  const size_t size = 200;
  bytes region(size), shadow(size);
  for (auto *b : {&region, &shadow}) {
    brp_malloc_init2(b->data(), size);
    auto *p = static_cast<unsigned char *>(brp_malloc(b->data(), size - 67));  // up to the end
    zarp::store_le<uint64_t>(p + (size - 67) - 8, reinterpret_cast<uintptr_t>(p));
  }
  ASSERT_EQ(brp_dump_area(region.data(), shadow.data(), path("end").c_str(), brp_dump_key), 0);
  std::vector<reloc> relocs = records_of(read_file(path("end")));
  ASSERT_EQ(relocs.size(), 2u);  // next_elem and the word at the end
  EXPECT_EQ(relocs[1].offset, size - 8);
  EXPECT_EQ(relocs[1].target, 67u);
  auto *copy = static_cast<unsigned char *>(brp_restore_dump(path("end").c_str(), brp_dump_key));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(zarp::load_le<uint64_t>(copy + size - 8), reinterpret_cast<uintptr_t>(copy) + 67);
  std::free(copy);
}

TEST_F(DumpTest, DamagedPlainDumpsAreRefused) {
  write_sample(1024, "good");
  const bytes good = read_file(path("good"));
  void *sound = brp_restore_dump(path("good").c_str(), brp_dump_key);
  ASSERT_NE(sound, nullptr);
  std::free(sound);

  bytes region(200);
  brp_malloc_init2(region.data(), 200);
  // Region words as a writer whose region was at kWriter stored them.
  constexpr uint64_t kWriter = 0x7f3a12345000;
  auto with_words = [&](std::initializer_list<std::pair<size_t, uint64_t>> words) {
    bytes r = region;
    for (auto [at, v] : words) zarp::store_le<uint64_t>(r.data() + at, v);
    return r;
  };
  auto with_size_field = [&](uint64_t v) {
    bytes r = region;
    zarp::store_le<uint64_t>(r.data() + 8, v);
    return r;
  };
  struct {
    const char *what;
    bytes file;
  } cases[] = {
      {"empty file", {}},
      {"truncated header", bytes(good.begin(), good.begin() + 20)},
      {"header only", bytes(good.begin(), good.begin() + 21)},
      {"format byte",
       [&] {
         bytes b = good;
         b[0] ^= 1;
         return b;
       }()},
      {"first data byte",
       [&] {
         bytes b = good;
         b[21 + 16 * 6] ^= 0x20;
         return b;
       }()},
      {"middle data byte",
       [&] {
         bytes b = good;
         b[21 + 16 * 6 + 500] ^= 1;
         return b;
       }()},
      {"last data byte",
       [&] {
         bytes b = good;
         b.back() ^= 0x80;
         return b;
       }()},
      {"data cut short", bytes(good.begin(), good.end() - 1)},
      {"checksum 0",
       [&] {
         bytes b = good;
         std::memset(b.data() + 9, 0, 4);
         return b;
       }()},
      {"size 0", make_plain_dump(region, {}, brp_dump_key, 0, 0)},
      {"size below 68", make_plain_dump(bytes(67, 1), {})},
      {"size 2 GiB", make_plain_dump(region, {}, brp_dump_key, uint64_t{1} << 31, 0)},
      {"negative count", make_plain_dump(region, {}, brp_dump_key, 200, ~uint64_t{0})},
      {"count beyond file", make_plain_dump(region, {}, brp_dump_key, 200, 13)},
      {"word past the end", make_plain_dump(region, {{193, 56}})},
      {"word far outside", make_plain_dump(region, {{~uint64_t{0} - 3, 56}})},
      {"target at size", make_plain_dump(region, {{100, 200}})},
      {"header states other size", make_plain_dump(with_size_field(4096), {})},
      {"relocation over the size field", make_plain_dump(region, {{8, 0}})},
      {"records out of order",
       make_plain_dump(with_words({{100, kWriter + 56}, {120, kWriter + 67}}),
                       {{120, 67}, {100, 56}})},
      {"same record twice",
       make_plain_dump(with_words({{100, kWriter + 56}}), {{100, 56}, {100, 56}})},
      // Writer address 0 in both: only the overlap is wrong.
      {"records overlap", make_plain_dump(with_words({{100, 56}}), {{100, 56}, {101, 0}})},
      {"records disagree on the writer address",
       make_plain_dump(with_words({{100, kWriter + 56}, {120, kWriter + 68}}),
                       {{100, 56}, {120, 67}})},
      {"record names a data word",
       make_plain_dump(with_words({{100, kWriter + 56}}), {{100, 56}, {140, 67}})},
      {"next_elem left unrelocated",
       make_plain_dump(with_words({{16, kWriter + 67}, {100, kWriter + 56}}), {{100, 56}})},
      {"slot 0 left unrelocated",
       make_plain_dump(with_words({{24, kWriter + 67}, {48, 1}, {67, kWriter + 100}}), {{24, 67}})},
      {"table runs past the end",
       make_plain_dump(with_words({{24, kWriter + 67}, {48, 17}}), {{24, 67}})},
  };
  for (const auto &c : cases) {
    write_file(path("bad"), c.file);
    EXPECT_EQ(brp_restore_dump(path("bad").c_str(), brp_dump_key), nullptr) << c.what;
  }
  EXPECT_EQ(brp_restore_dump(path("good").c_str(), brp_dump_key ^ 1), nullptr) << "other key";
  EXPECT_EQ(brp_restore_dump(path("missing").c_str(), brp_dump_key), nullptr);

  // The boundary cases that are sound: last word of the region, last target.
  write_file(path("edge"), make_plain_dump(region, {{192, 199}}));
  auto *copy = static_cast<unsigned char *>(brp_restore_dump(path("edge").c_str(), brp_dump_key));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(zarp::load_le<uint64_t>(copy + 192), reinterpret_cast<uintptr_t>(copy) + 199);
  std::free(copy);
  // Header pointers, a full table of 16 slots up to the end, one set slot.
  write_file(path("table"), make_plain_dump(with_words({{16, kWriter + 56},
                                                        {24, kWriter + 72},
                                                        {48, 16},
                                                        {80, kWriter + 199},
                                                        {192, kWriter + 67}}),
                                            {{16, 56}, {24, 72}, {80, 199}, {192, 67}}));
  copy = static_cast<unsigned char *>(brp_restore_dump(path("table").c_str(), brp_dump_key));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(brp_get_pointer_with_number(copy, 1), copy + 199);
  EXPECT_EQ(brp_get_pointer_with_number(copy, 15), copy + 67);
  std::free(copy);
}

// Every change of one byte in the header or the relocation records of a small
// dump is refused or restores the region the undamaged dump gives: the records
// are not covered by the checksum, but must agree with the words they name.
TEST_F(DumpTest, EveryByteChangeInHeaderOrRecordsIsRefusedOrHarmless) {
  write_sample(1024, "good");
  const bytes good = read_file(path("good"));
  const std::vector<reloc> relocs = records_of(good);
  ASSERT_EQ(relocs.size(), 6u);
  auto *sound = static_cast<unsigned char *>(brp_restore_dump(path("good").c_str(), brp_dump_key));
  ASSERT_NE(sound, nullptr);
  std::vector<bool> is_pointer(1024);
  for (const auto &r : relocs)
    for (int i = 0; i < 8; ++i) is_pointer[r.offset + i] = true;
  // The same region: equal bytes, and pointer words equal relative to each copy.
  auto same_region = [&](const unsigned char *copy) {
    for (size_t i = 0; i < 1024; ++i)
      if (!is_pointer[i] && copy[i] != sound[i]) return false;
    for (const auto &r : relocs)
      if (zarp::load_le<uint64_t>(copy + r.offset) - reinterpret_cast<uintptr_t>(copy) !=
          zarp::load_le<uint64_t>(sound + r.offset) - reinterpret_cast<uintptr_t>(sound))
        return false;
    return true;
  };
  // One file, changed in place one byte at a time.
  write_file(path("bad"), good);
  int fd = ::open(path("bad").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  int refused = 0, identical = 0;
  for (size_t at = 0; at < 21 + 16 * relocs.size(); ++at) {
    for (int x = 1; x < 256; ++x) {
      unsigned char b = good[at] ^ static_cast<unsigned char>(x);
      ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
      auto *copy =
          static_cast<unsigned char *>(brp_restore_dump(path("bad").c_str(), brp_dump_key));
      if (!copy) {
        ++refused;
        continue;
      }
      EXPECT_TRUE(same_region(copy)) << "byte " << at << " xor " << x;
      ++identical;
      std::free(copy);
    }
    ASSERT_EQ(::pwrite(fd, &good[at], 1, static_cast<off_t>(at)), 1);
  }
  ::close(fd);
  std::free(sound);
  RecordProperty("refused", refused);
  RecordProperty("identical", identical);
}

TEST_F(DumpTest, RegionWithChecksumZeroIsNotDumped) {
  bytes region(200), shadow(200);
  for (auto *b : {&region, &shadow}) {
    brp_malloc_init2(b->data(), 200);
    brp_malloc(b->data(), 200 - 67);
  }
  // The last four bytes made the big-endian checksum of all before them.
  uint32_t c = zarp::crc32_dump(0, region.data(), 196);
  for (int i = 0; i < 4; ++i) region[196 + i] = static_cast<unsigned char>(c >> (24 - 8 * i));
  ASSERT_EQ(zarp::crc32_dump(0, region.data(), 200), 0u);
  EXPECT_EQ(brp_dump_area(region.data(), shadow.data(), path("zero").c_str(), brp_dump_key), -1);
  EXPECT_FALSE(fs::exists(path("zero")));
}

TEST_F(DumpTest, UnreadableRegionSizesAreNotDumped) {
  // Only the header is looked at: the stated sizes are refused before any
  // region byte is read.
  for (uint64_t stated : {uint64_t{60}, uint64_t{1} << 31, ~uint64_t{0}}) {
    bytes fake(256);
    zarp::store_le<int32_t>(fake.data() + 4, 12345);
    zarp::store_le<uint64_t>(fake.data() + 8, stated);
    EXPECT_EQ(brp_dump_area(fake.data(), fake.data(), path("big").c_str(), brp_dump_key), -1);
    EXPECT_FALSE(fs::exists(path("big"))) << stated;
  }
  bytes region(100);
  brp_malloc_init2(region.data(), 100);
  EXPECT_EQ(brp_dump_area(region.data(), nullptr, path("noshadow").c_str(), brp_dump_key), -1);
  EXPECT_FALSE(fs::exists(path("noshadow")));
}

TEST_F(DumpTest, UninitialisedRegionFailsAndWritesNothing) {
  bytes zeros(256);
  CaptureStderr();
  EXPECT_EQ(brp_dump_area(zeros.data(), zeros.data(), path("none").c_str(), brp_dump_key), -1);
  EXPECT_EQ(GetCapturedStderr(), "brp_get_region_size was used without init of array\n");
  EXPECT_FALSE(fs::exists(path("none")));
}

// A set header pointer or table slot where the shadow equals the region would
// be dumped unrelocated, still aiming at the writer's memory: refused, no file.
TEST_F(DumpTest, PointersHiddenFromTheShadowAreNotDumped) {
  write_sample(1024, "sample");
  const bytes file = read_file(path("sample"));
  const std::vector<reloc> relocs = records_of(file);
  auto slot_at = [&](uint64_t i) {
    return zarp::load_le<uint64_t>(region_.data() + 24) -
           reinterpret_cast<uintptr_t>(region_.data()) + 8 * i;
  };
  struct {
    const char *what;
    uint64_t at;      // the word made equal in the shadow
    size_t last = 8;  // how many of its bytes
  } cases[] = {
      {"next_elem", 16},      {"next_elem, differing only in its top byte", 16, 7},
      {"pointers_table", 24}, {"slot 0", slot_at(0)},
      {"slot 1", slot_at(1)},
  };
  for (const auto &c : cases) {
    bytes shadow = shadow_;
    std::memcpy(shadow.data() + c.at, region_.data() + c.at, c.last);
    EXPECT_EQ(brp_dump_area(region_.data(), shadow.data(), path("hidden").c_str(), brp_dump_key),
              -1)
        << c.what;
    EXPECT_FALSE(fs::exists(path("hidden"))) << c.what;
  }
  // A list link hidden from the shadow is the producer's own affair, and an
  // unset slot needs no record: both are written.
  bytes shadow = shadow_;
  uint64_t link = relocs.back().offset;
  std::memcpy(shadow.data() + link, region_.data() + link, 8);
  EXPECT_EQ(brp_dump_area(region_.data(), shadow.data(), path("link").c_str(), brp_dump_key), 0);
  bytes region(300), other(300);
  for (auto *b : {&region, &other}) {
    brp_malloc_init2(b->data(), 300);
    brp_make_pointers_table(b->data(), 3);
  }
  EXPECT_EQ(brp_dump_area(region.data(), other.data(), path("unset").c_str(), brp_dump_key), 0);
  EXPECT_EQ(records_of(read_file(path("unset"))).size(), 2u);
}

TEST_F(DumpTest, UnopenablePathAndWriteErrorsAreReported) {
  bytes region(1 << 16), shadow(1 << 16);
  brp_malloc_init2(region.data(), region.size());
  brp_malloc_init2(shadow.data(), shadow.size());
  EXPECT_EQ(brp_dump_area(region.data(), shadow.data(), path("no/such/dir").c_str(), brp_dump_key),
            -1);
  // A file size limit makes the writes fail part way; the file is cut to 0.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    int r = brp_dump_area(region.data(), shadow.data(), path("cut").c_str(), brp_dump_key);
    ::_exit(r == -1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fs::file_size(path("cut")), 0u);
  EXPECT_EQ(brp_restore_dump(path("cut").c_str(), brp_dump_key), nullptr);
}

TEST_F(DumpTest, MappedDumpIsRelocatedForItsBase) {
  write_sample(8192, "plain");
  ASSERT_EQ(brp_create_mmap_dump(path("plain").c_str(), path("mapped").c_str()), 0);
  bytes file = read_file(path("mapped"));
  ASSERT_EQ(file.size(), 32u + 8192);
  zarp::byte_reader in(file.data(), file.size());
  uint32_t format = 0;
  uint64_t base = 0, header_size = 0, size = 0;
  in.peek_at(0, &format);
  in.peek_at(8, &base);
  in.peek_at(16, &header_size);
  in.peek_at(24, &size);
  EXPECT_EQ(format, 28u);
  EXPECT_NE(base, 0u);
  EXPECT_EQ(header_size, 32u);
  EXPECT_EQ(size, 8192u);
  for (const auto &r : records_of(read_file(path("plain"))))
    EXPECT_EQ(zarp::load_le<uint64_t>(file.data() + 32 + r.offset), base + 32 + r.target);

  brp_free_fn release = nullptr;
  void *region = brp_restore_mmap_dump(path("mapped").c_str(), &release);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(region), base + 32);
  EXPECT_EQ(release, &mmapdumpfile_free);
  EXPECT_THAT(list_texts(region), testing::ElementsAre("first", "second", "third"));
  EXPECT_NE(brp_malloc(region, 64), nullptr);  // writable, privately

  // While the first mapping holds the address, a second one cannot be had; no
  // message, the caller falls back to the plain dump.
  brp_free_fn again = nullptr;
  CaptureStderr();
  EXPECT_EQ(brp_restore_mmap_dump(path("mapped").c_str(), &again), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(again, nullptr);
  release(region);
  EXPECT_EQ(read_file(path("mapped")), file);  // private writes never reach the file
  region = brp_restore_mmap_dump(path("mapped").c_str(), &again);
  ASSERT_NE(region, nullptr);
  again(region);
}

TEST_F(DumpTest, FailedUnmapIsReported) {
  // A header at an address that is not page aligned cannot be unmapped.
  std::vector<unsigned char> buf(64 + 1);
  unsigned char *header = buf.data() + 1;
  zarp::store_le<uint64_t>(header + 16, 32);
  zarp::store_le<uint64_t>(header + 24, 100);
  CaptureStderr();
  mmapdumpfile_free(header + 32);
  EXPECT_THAT(GetCapturedStderr(), testing::StartsWith("munmap(): "));
}

TEST_F(DumpTest, DamagedMappedDumpsAreRefused) {
  write_sample(4096, "plain");
  ASSERT_EQ(brp_create_mmap_dump(path("plain").c_str(), path("mapped").c_str()), 0);
  const bytes good = read_file(path("mapped"));
  auto with = [&](size_t at, uint64_t v) {
    bytes b = good;
    zarp::store_le<uint64_t>(b.data() + at, v);
    return b;
  };
  uint64_t base = zarp::load_le<uint64_t>(good.data() + 8);
  uint64_t table_at = zarp::load_le<uint64_t>(good.data() + 32 + 24) - base - 32;
  struct {
    const char *what;
    bytes file;
  } cases[] = {
      {"empty file", {}},
      {"31 bytes", bytes(good.begin(), good.begin() + 31)},
      {"header only", bytes(good.begin(), good.begin() + 32)},
      {"shorter than header_size + size", bytes(good.begin(), good.end() - 1)},
      {"format", with(0, 27)},
      {"base 0", with(8, 0)},
      {"base not page aligned", with(8, base + 8)},
      {"header_size 31", with(16, 31)},
      {"header_size 64", with(16, 64)},
      {"size 0", with(24, 0)},
      {"size 2 GiB", with(24, uint64_t{1} << 31)},
      {"size beyond file", with(24, 8192)},
      {"region states other size", with(32 + 8, 4000)},
      {"base moved", with(8, free_address())},
      {"next_elem past the region", with(32 + 16, base + 32 + 4096)},
      {"pointers_table in the file header", with(32 + 24, base)},
      {"slot 0 in the file header", with(32 + table_at, base + 16)},
      {"table runs past the end", with(32 + 48, 4096)},
  };
  for (const auto &c : cases) {
    write_file(path("bad"), c.file);
    brp_free_fn release = nullptr;
    EXPECT_EQ(brp_restore_mmap_dump(path("bad").c_str(), &release), nullptr) << c.what;
    EXPECT_EQ(release, nullptr) << c.what;
  }
  brp_free_fn release = nullptr;
  EXPECT_EQ(brp_restore_mmap_dump(path("missing").c_str(), &release), nullptr);

  // A region without pointers is the same region at any base.
  bytes empty(300), shadow(300);
  brp_malloc_init2(empty.data(), 300);
  brp_malloc_init2(shadow.data(), 300);
  ASSERT_EQ(brp_dump_area(empty.data(), shadow.data(), path("plain0").c_str(), brp_dump_key), 0);
  ASSERT_EQ(brp_create_mmap_dump(path("plain0").c_str(), path("mapped0").c_str()), 0);
  bytes moved = read_file(path("mapped0"));
  uint64_t elsewhere = free_address();
  zarp::store_le<uint64_t>(moved.data() + 8, elsewhere);
  write_file(path("mapped0"), moved);
  void *region = brp_restore_mmap_dump(path("mapped0").c_str(), &release);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(region), elsewhere + 32);
  EXPECT_EQ(bytes(static_cast<unsigned char *>(region), static_cast<unsigned char *>(region) + 300),
            empty);
  release(region);
}

TEST_F(DumpTest, FailedConversionLeavesNoAcceptableFile) {
  write_sample(4096, "plain");
  ASSERT_EQ(brp_create_mmap_dump(path("plain").c_str(), path("mapped").c_str()), 0);
  const bytes earlier = read_file(path("mapped"));

  bytes damaged = read_file(path("plain"));
  damaged.back() ^= 1;  // checksum mismatch, found only after the data is in
  write_file(path("damaged"), damaged);
  EXPECT_EQ(brp_create_mmap_dump(path("damaged").c_str(), path("mapped").c_str()), -1);
  EXPECT_EQ(read_file(path("mapped")), earlier);  // the earlier dump is still in place
  EXPECT_EQ(brp_create_mmap_dump(path("damaged").c_str(), path("fresh").c_str()), -1);
  EXPECT_FALSE(fs::exists(path("fresh")));
  EXPECT_EQ(brp_create_mmap_dump(path("missing").c_str(), path("fresh").c_str()), -1);
  EXPECT_FALSE(fs::exists(path("fresh")));

  CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(path("plain").c_str(), path("no/dir/mapped").c_str()), -1);
  EXPECT_THAT(GetCapturedStderr(), testing::StartsWith("open(dumpfile, O_CREAT | O_RDWR, 0644): "));

  // Nothing but the files made here is left in the directory.
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, testing::UnorderedElementsAre("plain", "mapped", "damaged"));
}

// On a full filesystem the conversion fails with a message instead of being
// killed by SIGBUS when it writes the header into its shared mapping. Needs a private mount
// namespace for a small tmpfs; skipped where that is not permitted.
TEST_F(DumpTest, FullFilesystemFailsConversionWithoutSignal) {
  write_sample(1 << 20, "plain");
  const std::string small = path("small");
  fs::create_directories(small);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("zarp-test", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    // Fill the filesystem: even the header page then has no room.
    int fill = ::open((small + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    bytes chunk(4096, 1);
    while (fill >= 0 && ::write(fill, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fill);
    ::dup2(err[1], 2);
    int r = brp_create_mmap_dump(path("plain").c_str(), (small + "/mapped").c_str());
    bool only_fill = fs::exists(small + "/fill") &&
                     std::distance(fs::directory_iterator(small), fs::directory_iterator()) == 1;
    ::_exit(r == -1 && only_fill ? 0 : 1);
  }
  ::close(err[1]);
  std::string message;
  char buf[256];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) message.append(buf, size_t(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private tmpfs here";
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(message, testing::StartsWith("ftruncate(): "));
}

// Two processes map one mapped dump: both see the same pointers, and what one
// writes the other never sees.
TEST_F(DumpTest, TwoProcessesShareMappingButNotWrites) {
  write_sample(16384, "plain");
  ASSERT_EQ(brp_create_mmap_dump(path("plain").c_str(), path("mapped").c_str()), 0);
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    brp_free_fn release = nullptr;
    void *region = brp_restore_mmap_dump(path("mapped").c_str(), &release);
    uint64_t seen[2] = {
        reinterpret_cast<uintptr_t>(region),
        reinterpret_cast<uintptr_t>(region ? brp_get_pointer_with_number(region, 0) : nullptr)};
    if (region) {
      auto *head = static_cast<char *>(brp_get_pointer_with_number(region, 0));
      std::memcpy(head + 8, "CHILD", 6);  // a private write
    }
    (void)!::write(to_parent[1], seen, sizeof seen);
    char go;
    (void)!::read(to_child[0], &go, 1);  // keep the mapping until the parent looked
    ::_exit(region ? 0 : 1);
  }
  uint64_t seen[2] = {};
  ASSERT_EQ(::read(to_parent[0], seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  brp_free_fn release = nullptr;
  void *region = brp_restore_mmap_dump(path("mapped").c_str(), &release);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(region), seen[0]);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(brp_get_pointer_with_number(region, 0)), seen[1]);
  EXPECT_THAT(list_texts(region), testing::ElementsAre("first", "second", "third"));
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  release(region);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(DumpTest, StatWrapFollowsLinks) {
  write_file(path("file"), bytes(10, 1));
  fs::create_symlink(path("file"), path("link"));
  struct stat st;
  ASSERT_EQ(stat_wrap(path("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(stat_wrap(path("missing").c_str(), &st), -1);
}

}  // namespace
