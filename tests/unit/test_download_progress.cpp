// What the downloads list says about running downloads, the launcher's
// progress over all of them, and which saved files the list offers to open.
#include <gtest/gtest.h>

#include "core/download_progress.h"
#include "core/saved_file.h"

using namespace kiln::core;

namespace {

TEST(DownloadProgress, SizesSpeedsAndTimesReadAsAPersonWouldSayThem) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } sizes[] = {
        {0, "0 bytes"},        {1, "1 byte"},          {999, "999 bytes"},     {1000, "1.0 kB"},
        {1536, "1.5 kB"},      {99949, "99.9 kB"},     {99950, "100 kB"},      {999499, "999 kB"},
        {999500, "1.0 MB"},
        {999960, "1.0 MB"},    {3400000, "3.4 MB"},    {1234567890, "1.2 GB"}, {UINT64_MAX, "18.4 EB"},
    };
    for (const auto& c : sizes) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;

    EXPECT_EQ(format_speed(250000), "250 kB/s");
    EXPECT_EQ(format_speed(0), "0 bytes/s");
    EXPECT_EQ(format_speed(-5), "0 bytes/s");

    const struct {
        double seconds;
        const char* text;
    } times[] = {
        {0, "1 s left"},       {0.2, "1 s left"},        {59, "59 s left"},   {59.5, "1 min left"},
        {61, "2 min left"},    {3599, "60 min left"},    {3600, "1 h 00 min left"},
        {3661, "1 h 02 min left"}, {1e12, "100 h 00 min left"},
    };
    for (const auto& c : times) EXPECT_EQ(format_time_left(c.seconds), c.text) << c.seconds;
}

TEST(DownloadProgress, TextSaysWhatIsKnownAndNoMore) {
    EXPECT_EQ(progress_text(0, std::nullopt, std::nullopt), "0 bytes");
    EXPECT_EQ(progress_text(1200000, std::nullopt, 250000.0), "1.2 MB \xC2\xB7 250 kB/s");
    EXPECT_EQ(progress_text(1200000, 3400000, std::nullopt), "1.2 MB of 3.4 MB");
    EXPECT_EQ(progress_text(1200000, 3400000, 250000.0), "1.2 MB of 3.4 MB \xC2\xB7 250 kB/s \xC2\xB7 9 s left");
    // Stalled: no time left to promise.
    EXPECT_EQ(progress_text(1200000, 3400000, 0.0), "1.2 MB of 3.4 MB \xC2\xB7 0 bytes/s");
    // More than promised (a wrong length): no negative time.
    EXPECT_EQ(progress_text(5000, 4000, 1000.0), "5.0 kB of 4.0 kB \xC2\xB7 1.0 kB/s");
}

TEST(DownloadProgress, SpeedFollowsTheLastFewSeconds) {
    RateMeter m;
    EXPECT_FALSE(m.rate());
    m.add(10.0, 0);
    m.add(10.1, 5000);
    EXPECT_FALSE(m.rate()) << "too short a span to tell";
    // 100 kB/s for ten seconds, then 10 kB/s.
    std::uint64_t bytes = 5000;
    double t = 10.1;
    for (int i = 0; i < 40; ++i) m.add(t += 0.25, bytes += 25000);
    EXPECT_NEAR(*m.rate(), 100000, 1);
    for (int i = 0; i < 20; ++i) m.add(t += 0.25, bytes += 2500);
    EXPECT_NEAR(*m.rate(), 10000, 1);
    // A count that goes back starts afresh.
    m.add(t += 0.25, 100);
    EXPECT_FALSE(m.rate());
}

TEST(DownloadProgress, OverallProgressWeighsBytesOfKnownSizesOnly) {
    EXPECT_FALSE(overall_progress({}));
    EXPECT_FALSE(overall_progress({{500, std::nullopt}, {10, 0}}));
    EXPECT_DOUBLE_EQ(*overall_progress({{250, 1000}}), 0.25);
    // 100 of 1000 and 900 of 1000: half of all the bytes.
    EXPECT_DOUBLE_EQ(*overall_progress({{100, 1000}, {900, 1000}, {12345, std::nullopt}}), 0.5);
    // A small file nearly done barely moves a large one's share.
    EXPECT_NEAR(*overall_progress({{99, 100}, {0, 100000}}), 0.00099, 1e-5);
    // More than promised counts as done, never past the end.
    EXPECT_DOUBLE_EQ(*overall_progress({{5000, 1000}}), 1.0);
}

TEST(SavedFile, OnlyDocumentsAndMediaAreOfferedToOpen) {
    const struct {
        const char* type;
        bool opens;
    } types[] = {
        // Documents and media: their default applications show them.
        {"text/plain", true},
        {"text/csv", true},
        {"text/markdown", true},
        {"application/pdf", true},
        {"application/rtf", true},
        {"application/epub+zip", true},
        {"application/vnd.oasis.opendocument.text", true},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", true},
        {"application/vnd.ms-excel", true},
        {"image/png", true},
        {"image/jpeg", true},
        {"image/webp", true},
        {"IMAGE/PNG", true},
        {"audio/mpeg", true},
        {"audio/flac", true},
        {"video/mp4", true},
        {"video/webm", true},
        // Pages and pictures that run scripts, PostScript, playlists.
        {"text/html", false},
        {"application/xhtml+xml", false},
        {"image/svg+xml", false},
        {"image/svg+xml-compressed", false},
        {"image/x-eps", false},
        {"audio/x-mpegurl", false},
        {"audio/x-scpls", false},
        // Disk images, packages, extensions, torrents, launchers.
        {"application/x-cd-image", false},
        {"application/x-raw-disk-image", false},
        {"application/x-apple-diskimage", false},
        {"application/vnd.debian.binary-package", false},
        {"application/x-rpm", false},
        {"application/vnd.snap", false},
        {"application/vnd.flatpak", false},
        {"application/vnd.flatpak.ref", false},
        {"application/vnd.appimage", false},
        {"application/x-msi", false},
        {"application/vnd.android.package-archive", false},
        {"application/x-chrome-extension", false},
        {"application/x-xpinstall", false},
        {"application/x-bittorrent", false},
        {"application/x-desktop", false},
        // Scripts and programs, text or not.
        {"application/x-shellscript", false},
        {"text/x-python", false},
        {"application/javascript", false},
        {"application/x-executable", false},
        {"application/x-ms-dos-executable", false},
        {"application/x-java-archive", false},
        // Whatever is not known to be a document or media file.
        {"application/octet-stream", false},
        {"application/zip", false},
        {"application/x-zerosize", false},
        {"text/plain-but-not", false},
        {"image/", false},
        {"image", false},
        {"", false},
    };
    for (const auto& t : types)
        EXPECT_EQ(offers_open({true, 0644, t.type}), t.opens) << t.type;
    // A file marked executable, by anyone, or one that is not a plain file:
    // never, whatever its type says.
    for (const std::uint32_t mode : {0744u, 0654u, 0645u, 04755u})
        EXPECT_FALSE(offers_open({true, mode, "application/pdf"})) << std::oct << mode;
    EXPECT_FALSE(offers_open({false, 0644, "image/png"}));
    EXPECT_TRUE(offers_open({true, 0600, "image/png"}));
}

}  // namespace
