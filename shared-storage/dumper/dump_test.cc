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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/util/byte_reader.h"
#include "shared-storage/dumper/crc32.h"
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
  void SetUp() override {
    dir_ = std::string(ZARP_TEST_BINARY_DIR) + "/dump_test." + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // The sample built in a region and its shadow; the plain dump written.
  void write_sample(size_t size, const std::string &name) {
    region_.assign(size, 0);
    shadow_.assign(size, 0);
    build_sample(region_.data(), size);
    build_sample(shadow_.data(), size);
    ASSERT_EQ(brp_dump_area(region_.data(), shadow_.data(), path(name).c_str(), brp_dump_key), 0);
  }

  std::string dir_;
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

TEST_F(DumpTest, UninitialisedRegionWritesNothing) {
  bytes zeros(256);
  CaptureStderr();
  EXPECT_EQ(brp_dump_area(zeros.data(), zeros.data(), path("none").c_str(), brp_dump_key), 0);
  EXPECT_EQ(GetCapturedStderr(), "brp_get_region_size was used without init of array\n");
  EXPECT_FALSE(fs::exists(path("none")));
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
  };
  for (const auto &c : cases) {
    write_file(path("bad"), c.file);
    brp_free_fn release = nullptr;
    EXPECT_EQ(brp_restore_mmap_dump(path("bad").c_str(), &release), nullptr) << c.what;
    EXPECT_EQ(release, nullptr) << c.what;
  }
  brp_free_fn release = nullptr;
  EXPECT_EQ(brp_restore_mmap_dump(path("missing").c_str(), &release), nullptr);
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
  for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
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
