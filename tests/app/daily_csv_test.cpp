/*
 * Tests hx::DailyCsvFile, which appends CSV lines to one file per local day, named from a tag, an
 * instance name and the date. They also test hx::DailyCsv, which drives several such files from
 * one settings object. The fixture's clock lambda returns its `now` member, so moving `now` moves
 * the date a file sees without waiting. Results are checked by reading files back whole and by
 * counting captured log messages. Write failures come from the /dev/full device, a small tmpfs or
 * a process file-size limit; tests skip themselves where these are unavailable.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

#include "hx_daily_csv.h"
#include "hx_format.h"
#include "support/log_capture.h"
#include "support/space_limits.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Seconds since the Unix epoch. Tests step back one hour from it, so a step of a little over an
// hour crosses midnight in UTC.
constexpr std::int64_t MARCH_4_2021_235959 = 1614902399;  // UTC
// Header given to every DailyCsvFile made here; each expected file content starts with it and a
// newline.
const std::string HEADER = "a,b";
using DailyCsvFile = hx::DailyCsvFile;

// Reads the whole file into a string. A path that cannot be opened yields no characters, so the
// result is empty rather than an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sorted because directory_iterator's order is unspecified. Every entry is listed, not only CSV
// files.
std::vector<std::string> csvFilesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary directory, UTC as the local zone and a hand-set clock for the file dates.
class DailyCsvFileTest : public ::testing::Test {
protected:
    // Uses the shared header and the tag "raw"; the default instance "hx" gives names like
    // raw_hx_<date>.csv.
    DailyCsvFile makeFile(const std::string& directory, const std::string& instance = "hx", bool enabled = true) {
        return DailyCsvFile(enabled, directory, HEADER, "raw", instance, clock());
    }
    // The lambda captures `this` and reads `now` on every call, so changing `now` after a file is
    // built changes the date it checks next. Files using it must not outlive the fixture.
    hx::DailyCsvFile::Clock clock() {
        return [this] { return now; };
    }
    std::string dir() const { return temp.path().string(); }

    lmtest::TempDir temp;
    // "UTC0" is the POSIX TZ form of UTC with no offset, so local dates equal UTC dates unless a
    // test sets another zone.
    lmtest::ScopedTimeZone zone{"UTC0"};
    TimePoint now = TimePoint(std::chrono::seconds(MARCH_4_2021_235959)) - 1h;  // 4 March, 22:59:59
};

TEST_F(DailyCsvFileTest, NamedAfterTagInstanceAndLocalDate) {
    const struct {
        std::string instance;
        const char* zone;
        const char* name;
    } cases[] = {
        {"hx", "UTC0", "raw_hx_2021-03-04.csv"},
        {"", "UTC0", "raw_noname_2021-03-04.csv"},
        {"hx", "ABC-5:30", "raw_hx_2021-03-05.csv"},  // already 5 March at +05:30
    };
    // POSIX TZ offsets have the inverted sign, so "ABC-5:30" is UTC+05:30: 22:59:59 UTC is
    // 04:29:59 local on 5 March.
    for (const auto& c : cases) {
        lmtest::ScopedTimeZone localZone(c.zone);
        // One subdirectory per case, from instance plus zone, so the cases' files cannot collide.
        const fs::path sub = temp.path() / (c.instance + c.zone);
        DailyCsvFile file(true, sub.string(), HEADER, "raw", c.instance, clock());
        EXPECT_EQ(file.path(), sub / c.name);
        // The constructor creates the file before any line is written.
        EXPECT_TRUE(fs::exists(sub / c.name));
    }
}

TEST_F(DailyCsvFileTest, EmptyDirectoryMeansWorkingDirectory) {
    const fs::path previous = fs::current_path();
    // An empty directory resolves against the working directory, so the test moves into the
    // temporary directory first.
    fs::current_path(temp.path());
    {
        DailyCsvFile file(true, "", HEADER, "raw", "hx", clock());
        file << "1,2";
    }
    fs::current_path(previous);
    EXPECT_EQ(readFile(temp.path() / "raw_hx_2021-03-04.csv"), "a,b\n1,2\n");
}

TEST_F(DailyCsvFileTest, HeaderOnceAndAppendAfterRestart) {
    {
        auto file = makeFile(dir());
        file << "1,2"
             << "3,4";
    }
    {
        // The file is not empty, so the header is not written again and new lines are appended
        // after the earlier ones.
        auto file = makeFile(dir());  // a second run on the same day
        file << "5,6";
    }
    EXPECT_EQ(readFile(temp.path() / "raw_hx_2021-03-04.csv"), "a,b\n1,2\n3,4\n5,6\n");
}

TEST_F(DailyCsvFileTest, EmptyExistingFileGetsTheHeader) {
    // An existing zero-length file is treated like a new one and gets the header.
    std::ofstream(temp.path() / "raw_hx_2021-03-04.csv").close();
    auto file = makeFile(dir());
    file << "1,2";
    EXPECT_EQ(readFile(temp.path() / "raw_hx_2021-03-04.csv"), "a,b\n1,2\n");
}

TEST_F(DailyCsvFileTest, RotatesWhenTheLocalDateChanges) {
    const struct {
        const char* what;
        std::chrono::seconds step;
        const char* secondFile;
    } cases[] = {
        {"midnight", 3601s, "raw_hx_2021-03-05.csv"},
        // The same day of the month a month later is another date.
        {"a month later", std::chrono::seconds(31 * 24 * 3600), "raw_hx_2021-04-04.csv"},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so the first case's files do not appear in the second
        // listing.
        lmtest::TempDir out;
        // Reset because the previous case moved `now`.
        now = TimePoint(std::chrono::seconds(MARCH_4_2021_235959)) - 1h;
        DailyCsvFile file(true, out.path().string(), HEADER, "raw", "hx", clock());
        file << "1,2";
        // 22:59:59 plus 3601 s is 00:00:00 on 5 March; 31 days after 4 March is 4 April, since
        // March has 31 days.
        now += c.step;
        file << "3,4";
        EXPECT_EQ(csvFilesIn(out.path()), (std::vector<std::string>{"raw_hx_2021-03-04.csv", c.secondFile})) << c.what;
        EXPECT_EQ(readFile(out.path() / "raw_hx_2021-03-04.csv"), "a,b\n1,2\n") << c.what;
        EXPECT_EQ(readFile(out.path() / c.secondFile), "a,b\n3,4\n") << c.what;
    }
}

TEST_F(DailyCsvFileTest, DiskFullLosesLinesThenWritingResumesWithHeader) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    lmtest::LogCapture log;
    const fs::path name = temp.path() / "raw_hx_2021-03-04.csv";
    // Opening the symlink succeeds, but every write to /dev/full fails for lack of space.
    fs::create_symlink("/dev/full", name);
    auto file = makeFile(dir());
    EXPECT_NO_THROW(file << "1,2"
                         << "3,4"
                         << "5,6");
    // One report when the streak starts, none per further line.
    EXPECT_EQ(log.countContaining("Cannot write CSV file : " + name.string()), 1u);
    EXPECT_EQ(log.countContaining("Lost"), 0u);

    // Freeing the name lets the next reopen create a real file, which then gets the header.
    fs::remove(name);  // room again: the next write opens a fresh file
    file << "7,8"
         << "9,10";
    EXPECT_EQ(readFile(name), "a,b\n7,8\n9,10\n");
    // The three lines written during the streak are reported once, when writing resumes.
    EXPECT_EQ(log.count("Lost 3 line(s) of CSV file : " + name.string()), 1u);
    // Resuming adds no second failure report.
    EXPECT_EQ(log.countContaining("Cannot write CSV file"), 1u);
}

TEST_F(DailyCsvFileTest, StreakStillFailingAtTheEndIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    lmtest::LogCapture log;
    const fs::path name = temp.path() / "raw_hx_2021-03-04.csv";
    fs::create_symlink("/dev/full", name);
    {
        auto file = makeFile(dir());
        file << "1,2"
             << "3,4";
    }
    // Nothing was written before the file is destroyed, yet the streak of two lost lines is still
    // reported then.
    EXPECT_EQ(log.count("Lost 2 line(s) of CSV file : " + name.string()), 1u);
}

// After a failed write the file is opened again for each line. Storage that refuses that too
// (a file system gone read-only, a name taken by something else) only loses more lines: a
// throw would stop the analysis and with it every other output.
TEST_F(DailyCsvFileTest, FileThatCannotBeOpenedAgainAfterAFailedWriteOnlyLosesLines) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const struct {
        const char* what;
        std::function<void(const fs::path& directory, const fs::path& name)> block;
        std::function<void(const fs::path& directory, const fs::path& name)> unblock;
    } cases[] = {
        {"name taken by a directory", [](const fs::path&, const fs::path& name) { fs::create_directory(name); },
         [](const fs::path&, const fs::path& name) { fs::remove(name); }},
        {"directory replaced by a plain file",
         [](const fs::path& directory, const fs::path&) {
             // remove_all also removes the symlink. A plain file at the directory's path then
             // makes any path below it unopenable.
             fs::remove_all(directory);
             std::ofstream(directory).close();
         },
         [](const fs::path& directory, const fs::path&) { fs::remove(directory); }},
    };
    for (const auto& c : cases) {
        const fs::path sub = temp.path() / c.what;
        const fs::path name = sub / "raw_hx_2021-03-04.csv";
        fs::create_directory(sub);
        // The symlink makes the first write fail and starts the streak.
        fs::create_symlink("/dev/full", name);
        lmtest::LogCapture log;
        auto file = makeFile(sub.string());
        file << "1,2";  // fails: the file is closed, to be opened again by the next line
        // The symlink goes first, so `block` acts on a free name.
        fs::remove(name);
        c.block(sub, name);
        EXPECT_NO_THROW(file << "3,4"
                             << "5,6")
            << c.what;
        c.unblock(sub, name);
        file << "7,8";
        EXPECT_EQ(readFile(name), "a,b\n7,8\n") << c.what;
        // 1,2 failed to write, 3,4 and 5,6 could not be reopened, 7,8 succeeded: 3 lost.
        EXPECT_EQ(log.count("Lost 3 line(s) of CSV file : " + name.string()), 1u)
            << c.what << ": " << ::testing::PrintToString(log.texts());
        // Repeated failed reopens within one streak add no report.
        EXPECT_EQ(log.countContaining("Cannot write CSV file"), 1u) << c.what;
    }
}

// The lines lost are counted against the file they were meant for, even when the streak is
// cut short by midnight or by new settings that move the file elsewhere.
TEST_F(DailyCsvFileTest, LostLinesAreReportedAgainstTheFileTheyWereMeantFor) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const struct {
        const char* what;
        bool midnight;
    } cases[] = {{"midnight", true}, {"new directory", false}};
    for (const auto& c : cases) {
        lmtest::TempDir out;
        now = TimePoint(std::chrono::seconds(MARCH_4_2021_235959)) - 1h;
        const fs::path full = out.path() / "raw_hx_2021-03-04.csv";
        fs::create_symlink("/dev/full", full);
        lmtest::LogCapture log;
        DailyCsvFile file(true, out.path().string(), HEADER, "raw", "hx", clock());
        file << "1,2"
             << "3,4";
        // Two hours after 22:59:59 is 00:59:59 on 5 March, so the next line goes to a new day's
        // file.
        if (c.midnight)
            now += 2h;
        else
            file.reload(true, (out.path() / "moved").string(), HEADER, "raw", "hx");
        file << "5,6";
        // The loss is counted against the old symlink path, while file.path() now names the new
        // file.
        EXPECT_EQ(log.count("Lost 2 line(s) of CSV file : " + full.string()), 1u)
            << c.what << ": " << ::testing::PrintToString(log.texts());
        EXPECT_EQ(readFile(file.path()), "a,b\n5,6\n") << c.what;
    }
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each newline but still returns a final line that lacks one, so a broken last
    // line would fail the comparisons below.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Writes far more lines than there is room for, then calls `makeRoom` and writes one more:
// the file must hold the header, an unbroken run of whole lines from the first on, then the
// line written after recovery, and the log must count exactly the lines that are missing.
void expectWholeLinesAcrossAnOutage(DailyCsvFile& file, const std::function<void()>& makeRoom) {
    constexpr int WRITTEN = 1000;
    const std::string padding(90, 'x');  // 4096 is no multiple of a line: writes end mid-line
    lmtest::LogCapture log;
    // Each line is at least 93 bytes, so 1000 lines exceed 90,000 bytes, beyond the 20000-byte
    // limit and the small file system.
    for (int i = 0; i < WRITTEN; ++i) file << std::to_string(i) + "," + padding;
    makeRoom();
    file << "after,recovery";

    const std::vector<std::string> lines = linesOf(readFile(file.path()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), HEADER);
    EXPECT_EQ(lines.back(), "after,recovery");
    // Excludes the header and the recovery line.
    const int kept = static_cast<int>(lines.size()) - 2;
    // The kept lines must run from 0 with no gap or partial line; ASSERT stops at the first
    // mismatch.
    for (int i = 0; i < kept; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i) + 1], std::to_string(i) + "," + padding);
    // Guards against a run in which nothing failed, which would prove nothing.
    ASSERT_LT(kept, WRITTEN) << "the room never ran out";
    // A line cut short by the outage must be gone, so the file still ends with a newline.
    EXPECT_EQ(readFile(file.path()).back(), '\n');
    // For example, 200 kept lines give "Lost 800 line(s)".
    EXPECT_EQ(log.count(fmt::format("Lost {} line(s) of CSV file : {}", WRITTEN - kept, file.path().string())), 1u)
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(log.countContaining("Cannot write CSV file"), 1u);
}

TEST_F(DailyCsvFileTest, FullFilesystemCutsTheBrokenLineAndCountsEveryLostOne) {
    const fs::path mountPoint = temp.path() / "small";
    // A 64 KiB tmpfs; the ballast fills 16 KiB so that removing it frees room for the recovery
    // line.
    lmtest::SmallFilesystem small(mountPoint, 64 * 1024);
    if (!small.mounted()) GTEST_SKIP() << "no right to mount a tmpfs";
    const fs::path ballast = mountPoint / "ballast";
    std::ofstream(ballast) << std::string(16 * 1024, 'b');
    auto file = makeFile(mountPoint.string());
    expectWholeLinesAcrossAnOutage(file, [&] { fs::remove(ballast); });
}

TEST_F(DailyCsvFileTest, FileSizeLimitCutsTheBrokenLineAndCountsEveryLostOne) {
    auto file = makeFile(dir());
    // Set after the file is opened with its header; lift() removes the limit so the recovery write
    // succeeds.
    lmtest::FileSizeLimit limit(20000);
    expectWholeLinesAcrossAnOutage(file, [&] { limit.lift(); });
}

// Someone clears the output while the program runs: what is written afterwards must not go
// into the removed file, where nobody would ever see it.
TEST_F(DailyCsvFileTest, RemovedFileOrDirectoryIsMadeAgainForTheNextLine) {
    const struct {
        const char* what;
        bool wholeDirectory;
    } cases[] = {{"file removed", false}, {"directory removed", true}};
    for (const auto& c : cases) {
        const fs::path sub = temp.path() / c.what;
        const fs::path name = sub / "raw_hx_2021-03-04.csv";
        auto file = makeFile(sub.string());
        file << "1,2";
        // Captured after the first write, so the "Opened" count below only sees the reopen.
        lmtest::LogCapture log;
        if (c.wholeDirectory)
            fs::remove_all(sub);
        else
            fs::remove(name);
        // The following line, 5,6, must go to the new file too, not trigger another restart.
        file << "3,4"
             << "5,6";
        // The remade file starts again with the header.
        EXPECT_EQ(readFile(name), "a,b\n3,4\n5,6\n") << c.what;
        EXPECT_EQ(log.count("CSV file was removed, starting it again : " + name.string()), 1u) << c.what;
        EXPECT_EQ(log.count("Opened CSV file : " + name.string()), 1u) << c.what;
    }
}

TEST_F(DailyCsvFileTest, IncompleteLastLineOfAnEarlierRunIsCutOff) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"a,b\n1,2\n3,", "a,b\n1,2\n5,6\n"},
        {"a,", "a,b\n5,6\n"},  // even the header was cut short: the file starts again
        {"a,b\n1,2\n", "a,b\n1,2\n5,6\n"},
    };
    for (const auto& c : cases) {
        lmtest::TempDir out;
        // The temporary ofstream is destroyed at the end of the statement, so the content is on
        // disk before the file is built.
        std::ofstream(out.path() / "raw_hx_2021-03-04.csv") << c.before;
        lmtest::LogCapture log;
        {
            DailyCsvFile file(true, out.path().string(), HEADER, "raw", "hx", clock());
            file << "5,6";
        }
        EXPECT_EQ(readFile(out.path() / "raw_hx_2021-03-04.csv"), c.after) << c.before;
        // A cut is expected exactly when the earlier content lacks a final newline. With "a," even
        // the header is partial, so the file starts over.
        const bool cut = std::string(c.before).back() != '\n';
        EXPECT_EQ(log.countContaining("Cut an incomplete last line off CSV file"), cut ? 1u : 0u) << c.before;
    }
}

TEST_F(DailyCsvFileTest, LogsEachOpenedFile) {
    lmtest::LogCapture log;
    auto file = makeFile(dir());
    // reload() with no arguments reopens the same file, and each open is logged, hence two.
    file.reload();
    EXPECT_EQ(log.count("Opened CSV file : " + (temp.path() / "raw_hx_2021-03-04.csv").string()), 2u);
}

TEST_F(DailyCsvFileTest, MissingParentDirectoryIsAnError) {
    const fs::path nested = temp.path() / "missing" / "csv";
    // Two missing levels throw filesystem_error and leave nothing created.
    EXPECT_THROW(makeFile(nested.string()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));

    // One missing level is created.
    auto file = makeFile((temp.path() / "csv").string());
    file << "1,2";
    EXPECT_EQ(readFile(temp.path() / "csv" / "raw_hx_2021-03-04.csv"), "a,b\n1,2\n");
}

TEST_F(DailyCsvFileTest, UnopenableFileNamesThePath) {
    const fs::path notADirectory = temp.path() / "plain";
    std::ofstream(notADirectory).close();
    try {
        // The directory path is a plain file, so the open fails; the message names the full file
        // path.
        makeFile(notADirectory.string());
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot open csv file : " + (notADirectory / "raw_hx_2021-03-04.csv").string());
    }
}

TEST_F(DailyCsvFileTest, DisabledFileTouchesNothing) {
    const fs::path sub = temp.path() / "off";
    auto file = makeFile(sub.string(), "hx", false);
    file << "1,2";
    // While disabled, neither writing nor the rotation check creates the directory.
    file.checkFileRotation();
    EXPECT_FALSE(fs::exists(sub));

    // Switched on by a reload, then off again: closed and left alone.
    file.reload(true, sub.string(), HEADER, "raw", "hx");
    file << "1,2";
    // Disabling closes the file; 3,4 is dropped.
    file.reload(false, sub.string(), HEADER, "raw", "hx");
    file << "3,4";
    EXPECT_EQ(readFile(sub / "raw_hx_2021-03-04.csv"), "a,b\n1,2\n");
}

// Four output groups, each in its own directory; the tovex path receives both the pop and
// pop_total files.
hx::Settings allCsvOutputs(const fs::path& root) {
    hx::Settings settings;
    settings.instanceName = "cam1";
    settings.rawCsvEnabled = settings.aggregatedCsvEnabled = settings.peopleCountCsvEnabled = true;
    settings.tovexCsvEnabled = true;
    settings.rawCsvPath = (root / "raw").string();
    settings.aggregatedCsvPath = (root / "agg").string();
    settings.peopleCountCsvPath = (root / "count").string();
    settings.tovexCsvPath = (root / "pop").string();
    return settings;
}

TEST_F(DailyCsvFileTest, FiveOutputsWithTheirHeaders) {
    const hx::Settings settings = allCsvOutputs(temp.path());
    {
        // Construction opens every enabled file with its header. A vector argument gives one line
        // per element.
        hx::DailyCsv csv(settings, clock());
        csv.newRawDataPoint({"r1", "r2"});
        csv.newAggregatedDataPoint({"a1"});
        csv.newPeopleCountDataPoint("c1");
        csv.newAggregatedPerContentDataPoint({"p1", "p2"});
        csv.newAggregatedTotalPerContentDataPoint("t1");
        csv.setSettings(settings);  // reopens every file without a second header
        csv.newRawDataPoint({"r3"});
    }
    const auto header = [](std::string_view h) { return std::string(h) + "\n"; };
    EXPECT_EQ(readFile(temp.path() / "raw" / "raw_cam1_2021-03-04.csv"),
              header(hx::format::RAW_CSV_HEADER) + "r1\nr2\nr3\n");
    EXPECT_EQ(readFile(temp.path() / "agg" / "aggregated_cam1_2021-03-04.csv"),
              header(hx::format::AGGREGATED_CSV_HEADER) + "a1\n");
    EXPECT_EQ(readFile(temp.path() / "count" / "people_count_cam1_2021-03-04.csv"),
              header(hx::format::PEOPLE_COUNT_CSV_HEADER) + "c1\n");
    EXPECT_EQ(readFile(temp.path() / "pop" / "pop_cam1_2021-03-04.csv"),
              header(hx::format::AGGREGATED_AUDIENCE_PER_CONTENT_CSV_HEADER) + "p1\np2\n");
    EXPECT_EQ(readFile(temp.path() / "pop" / "pop_total_cam1_2021-03-04.csv"),
              header(hx::format::AGGREGATED_TOTAL_AUDIENCE_PER_CONTENT_CSV_HEADER) + "t1\n");
}

TEST_F(DailyCsvFileTest, SwitchedOffOutputsStayClosed) {
    hx::Settings settings = allCsvOutputs(temp.path());
    // All outputs are on at construction, so the raw and pop files exist with their headers before
    // two are switched off.
    hx::DailyCsv csv(settings, clock());
    settings.rawCsvEnabled = false;
    settings.tovexCsvEnabled = false;
    csv.setSettings(settings);
    csv.newRawDataPoint({"r1"});
    csv.newAggregatedPerContentDataPoint({"p1"});
    csv.newAggregatedTotalPerContentDataPoint("t1");
    // Aggregated output stays on, so only its file gets a line.
    csv.newAggregatedDataPoint({"a1"});
    EXPECT_EQ(readFile(temp.path() / "raw" / "raw_cam1_2021-03-04.csv"),
              std::string(hx::format::RAW_CSV_HEADER) + "\n");
    EXPECT_EQ(readFile(temp.path() / "pop" / "pop_cam1_2021-03-04.csv"),
              std::string(hx::format::AGGREGATED_AUDIENCE_PER_CONTENT_CSV_HEADER) + "\n");
    EXPECT_EQ(readFile(temp.path() / "agg" / "aggregated_cam1_2021-03-04.csv"),
              std::string(hx::format::AGGREGATED_CSV_HEADER) + "\na1\n");
}

}  // namespace
