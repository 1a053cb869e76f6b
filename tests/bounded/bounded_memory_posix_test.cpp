// Decoding under a capped address space. The largest documents the engine reads, packed
// with as many empty elements as fit, are read in a child process limited with
// setrlimit(RLIMIT_AS): a plan must be refused with "actualizacion rechazada" and a
// measurement document must cost only the cache, both within 512 MiB; and memory that
// runs out anyway must come back as a refusal, never as an exception that ends the
// process.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "alphaplan/installer.h"
#include "alphaplan/measurements.h"
#include "alphaplan/slot_commit.h"

// ---- heap accounting: every operator new of this program, with its peak ----

// GCC sees the malloc behind the replaced operator new and warns about the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void noteAllocation(void* p) {
  const std::size_t size = malloc_usable_size(p);
  const std::size_t live = gLive.fetch_add(size) + size;
  std::size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAllocation(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gLive.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace alpha::alphaplan {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kCap = 512 * kMiB;
const std::string kID = "0123456789abcdef0123456789abcdef";

// A folder of its own below the system's temporary folder, removed at the end.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "alpha-bounded-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream out(path / rel, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    ASSERT_TRUE(out.good()) << rel;
    ASSERT_EQ(fs::file_size(path / rel), text.size()) << rel;
  }
};

// head, then as many elements from element(i) as fit, separated by commas, then tail,
// padded with blanks to exactly size bytes.
std::string packed(std::size_t size, const std::string& head, const std::string& tail,
                   const std::function<std::string(std::size_t)>& element) {
  std::string text;
  text.reserve(size);
  text += head;
  for (std::size_t i = 0;; ++i) {
    std::string next = (i ? "," : "") + element(i);
    if (text.size() + next.size() + tail.size() > size) break;
    text += next;
  }
  text.append(size - text.size() - tail.size(), ' ');
  text += tail;
  return text;
}

std::string slotStateJSON(int sequence, char digit) {
  return R"({"schema":2,"release":".","anchor":{"sequence":)" + std::to_string(sequence) + R"(,"digest":")" +
         std::string(64, digit) + R"("}})";
}

// A plan of the largest size read (90 MiB) whose changes are all "{}".
std::string planOfEmptyChanges() {
  const std::string head = R"({"schema":2,"previous":)" + slotStateJSON(5, 'a') + R"(,"next":)" +
                           slotStateJSON(6, 'b') + R"(,"rollbackable":false,"changes":[)";
  const std::string tail = R"(],"id":")" + kID + R"("})";
  return packed(static_cast<std::size_t>(Installer::kManifestLimit), head, tail,
                [](std::size_t) { return std::string("{}"); });
}

// A measurement document of the largest size read (64 MiB) whose records are all empty,
// in the current form or the older bare one.
std::string measurementsOfEmptyRecords(bool bare) {
  return packed(static_cast<std::size_t>(kMeasurementDocumentLimit), bare ? "{" : R"({"schema":2,"files":{)",
                bare ? "}" : "}}", [](std::size_t i) { return "\"./" + std::to_string(i) + "\":{}"; });
}

// Documents within every limit whose decoded form needs more memory than their bytes:
// 290,000 changes and 150,000 records whose texts are too long to be kept inside their
// strings.
std::string planOfLongChanges() {
  std::string text = R"({"schema":2,"previous":)" + slotStateJSON(5, 'a') + R"(,"next":)" + slotStateJSON(6, 'b') +
                     R"(,"rollbackable":false,"changes":[)";
  for (int i = 0; i < 290000; ++i) {
    if (i) text += ',';
    const std::string n = std::to_string(1000000 + i);
    text += R"({"path":"data/long-name-)" + n + R"(.pak","action":"delete","before":"1:2:3:4:5:6:)" + n +
            R"(","staged":"7:8:9:10:11:12:)" + n + R"("})";
  }
  return text + R"(],"id":")" + kID + R"("})";
}

std::string measurementsOfLongRecords() {
  std::string text = R"({"schema":2,"files":{)";
  for (int i = 0; i < 150000; ++i) {
    if (i) text += ',';
    const std::string n = std::to_string(1000000 + i);
    text += R"("./data/long-name-)" + n + R"(.pak":{"fingerprint":"1:2:3:4:5:6:)" + n + R"(","sha256":")" +
            std::string(64, 'c') + R"("})";
  }
  return text + "}}";
}

std::size_t vmSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// What a child reported, and how it ended.
struct Outcome {
  bool exited = false;  // exited with status 0: no signal, no exception escaped
  std::string report;
  std::size_t vmAtStart = 0;
  std::size_t peakHeap = 0;  // the most heap held by body beyond what was held before it
};

using Body = std::function<std::string(Installer&)>;

// Opens an Installer on folder in a child process, limits the child's address space to
// the size it has then plus headroom, or to cap when cap is not 0, and runs body. An
// exception that escapes body ends the child with a failure status.
Outcome inCappedChild(const Folder& folder, uint64_t cap, uint64_t headroom, const Body& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    int status = 0;
    auto in = OpenSlotInstaller(platform::systemEnv(), folder.path.string(), std::vector<uint8_t>(32, 0), {},
                                [](std::string_view) { return true; });
    const std::size_t vm = vmSize();
    const rlimit limit{cap ? cap : vm + headroom, cap ? cap : vm + headroom};
    if (!in) {
      report = "open: " + in.error().text();
    } else if (setrlimit(RLIMIT_AS, &limit) != 0) {
      report = "setrlimit failed";
    } else {
      const std::size_t before = gLive.load();
      gPeak.store(before);
      try {
        report = body(**in);
      } catch (const std::exception& e) {
        // What would have ended the launcher; the test framework must not catch it here.
        report = std::string("exception escaped: ") + e.what();
        status = 3;
      }
      report = std::to_string(vm) + "\n" + std::to_string(gPeak.load() - before) + "\n" + report;
    }
    for (std::size_t done = 0; done < report.size();) {
      ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(status);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  Outcome out;
  out.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos) {
    out.report = text;
    return out;
  }
  out.vmAtStart = std::stoull(text.substr(0, first));
  out.peakHeap = std::stoull(text.substr(first + 1, second - first - 1));
  out.report = text.substr(second + 1);
  return out;
}

// readSlotPlan's error text, or "read" when the plan was read.
std::string readPlan(Installer& in) {
  auto plan = readSlotPlan(in, kID);
  if (plan) return "read";
  if (!is(plan.error(), errors::kRejected)) return "not refused: " + plan.error().text();
  return plan.error().text();
}

// The number of records loadMeasurements kept.
std::string loadRecords(Installer& in) {
  return std::to_string(loadMeasurements(in, kMeasurementsFile, kMeasurementsPrefix).entries.size()) + " records";
}

TEST(BoundedDecoding, ANinetyMiBPlanOfEmptyChangesIsRefusedWithin512MiB) {
  Folder folder;
  folder.write(".update/tx/" + kID + "/plan.json", planOfEmptyChanges());
  const Outcome out = inCappedChild(folder, kCap, 0, readPlan);
  ASSERT_TRUE(out.exited) << "the child failed: " << out.report;
  RecordProperty("peak_heap_bytes", std::to_string(out.peakHeap));
  EXPECT_LT(out.vmAtStart, kCap / 4) << "the cap leaves the engine too little room to mean anything";
  // Refused by the limit on changes as they are decoded, not by the memory running out.
  EXPECT_NE(out.report.find("actualizacion rechazada"), std::string::npos) << out.report;
  EXPECT_NE(out.report.find("more than 300000 elements"), std::string::npos) << out.report;
  // The refusal came long before the memory ran out.
  EXPECT_LT(out.peakHeap, kCap * 3 / 4) << out.report;
}

TEST(BoundedDecoding, ASixtyFourMiBMeasurementDocumentCostsOnlyTheCache) {
  for (bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "older bare form" : "current form");
    Folder folder;
    folder.write(std::string(kMeasurementsFile), measurementsOfEmptyRecords(bare));
    const Outcome out = inCappedChild(folder, kCap, 0, loadRecords);
    ASSERT_TRUE(out.exited) << "the child failed: " << out.report;
    EXPECT_EQ(out.report, "0 records");
    RecordProperty(bare ? "bare_peak_heap_bytes" : "peak_heap_bytes", std::to_string(out.peakHeap));
    // The records were given up long before the memory ran out.
    EXPECT_LT(out.peakHeap, kCap / 2);
  }
}

// Below the limits of the documents, memory can still run out on a small machine: the
// reading then fails like a refused document, and the process goes on.
TEST(BoundedDecoding, MemoryThatRunsOutIsARefusalNotAnException) {
  struct Case {
    const char* name;
    std::string path;
    std::string (*document)();  // made only when its row runs: the children inherit what the parent holds
    uint64_t headroom;          // beyond the child's address space once its Installer is open
    Body body;
    const char* roomy;  // the outcome under the 512 MiB cap
    const char* want;   // and under the tight one
  };
  const std::string plan = ".update/tx/" + kID + "/plan.json";
  const std::string measurements(kMeasurementsFile);
  const Case cases[] = {
      {"plan, no room for its bytes", plan, planOfEmptyChanges, 48 * kMiB, readPlan, "more than 300000 elements",
       "memoria insuficiente"},
      {"plan, no room for its changes", plan, planOfLongChanges, 140 * kMiB, readPlan, "read",
       "json: not enough memory"},
      {"measurements, no room for the bytes", measurements, [] { return measurementsOfEmptyRecords(false); }, 32 * kMiB,
       loadRecords, "0 records", "0 records"},
      {"measurements, no room for the records", measurements, measurementsOfLongRecords, 56 * kMiB, loadRecords,
       "150000 records", "0 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    folder.write(c.path, c.document());
    const Outcome roomy = inCappedChild(folder, kCap, 0, c.body);
    EXPECT_TRUE(roomy.exited) << roomy.report;
    EXPECT_NE(roomy.report.find(c.roomy), std::string::npos) << roomy.report;
    const Outcome out = inCappedChild(folder, 0, c.headroom, c.body);
    ASSERT_TRUE(out.exited) << "the child failed: " << out.report;
    EXPECT_NE(out.report.find(c.want), std::string::npos) << out.report;
    EXPECT_EQ(out.report.find("not refused"), std::string::npos) << out.report;
  }
}

}  // namespace
}  // namespace alpha::alphaplan
