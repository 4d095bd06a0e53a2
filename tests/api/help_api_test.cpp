// The video source, the frame-rate meter, the drawing, CSV and time-stamp functions and the
// settings file, as a program linked against the shared library reaches them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include <lumora/lm_help.h>
#include <lumora/lm_settings.h>
#include <lumora/lm_sourcehandler.h>

#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace {

TEST(HelpApi, SourceHandlerIsExported) {
    lm::help::SourceHandler handler("/nonexistent/video.avi", false, false);
    EXPECT_TRUE(handler.isVideoFile());
    EXPECT_EQ(handler.getNextFrame().status, lm::help::SourceHandler::NO_FRAME_YET);
    handler.useVideoStream("rtsp://127.0.0.1:1/none");
    EXPECT_TRUE(handler.isVideoStream());
    EXPECT_EQ(handler.getSourceFps(), 62);
}

// A file that does not open is tried again at every start and every change of settings, for
// months. Here OpenCV tries every capture back end it has, as in the program (the library's
// own tests keep one off): none of them may keep memory for good.
TEST(HelpApi, FailedStartsOnAFileKeepNoMemory) {
    lmtest::TempDir dir;
    const std::string notAVideo = dir.file("notes.avi");
    std::ofstream(notAVideo) << "not a video\n";
    for (const std::string& path : {std::string("/nonexistent/video.avi"), notAVideo}) {
        lm::help::SourceHandler handler(path, false, false);
        // The back ends' first uses, which set up what they keep for the process.
        for (int k = 0; k < 5; ++k) EXPECT_THROW(handler.start(), std::runtime_error) << path;
        const double before = lmtest::heapInUseMiB();
        constexpr int STARTS = 100;
        for (int k = 0; k < STARTS; ++k) EXPECT_THROW(handler.start(), std::runtime_error) << path;
        // A back end that keeps what it found keeps 75 to 160 KiB a start. The bound leaves
        // room for what GStreamer's threads still hold of a file they have just given up.
        const double keptKiB = (lmtest::heapInUseMiB() - before) * 1024.0;
        EXPECT_LT(keptKiB, 2048.0) << path << " after " << STARTS << " starts";
    }
}

TEST(HelpApi, MeterDrawingAndCsvAreExported) {
    lm::help::Fps fps;
    EXPECT_GT(fps(), 0.0f);
    lm::Person person;
    person.boundingBox = {10, 10, 40, 40};
    const cv::Mat image(120, 160, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(lm::help::drawPerson(person, image).size(), image.size());
    EXPECT_EQ(lm::help::blurPeople({person}, image).size(), image.size());
    EXPECT_EQ(lm::help::personToCsvHeader().substr(0, 7), "id,age,");
    EXPECT_EQ(lm::help::formatBody("{ID}", lm::Body{}), "0");
    EXPECT_EQ(lm::help::timeToRFC3339Str(lm::TimePoint{}, true).substr(19, 4), ".000");
}

TEST(HelpApi, SettingsFileIsExported) {
    const auto path =
        (std::filesystem::temp_directory_path() / ("lumora-api-" + std::to_string(::getpid()) + ".ini")).string();
    lm::Settings saved;
    saved.numThreads = 4;
    saved.save(path);
    lm::Settings loaded;
    loaded.load(path);
    std::remove(path.c_str());
    EXPECT_EQ(loaded.numThreads, 4);
}

}  // namespace
