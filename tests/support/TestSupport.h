#pragma once
// Helpers shared by the tests: paths, scratch directories, media made by ffmpeg.
#include <string>
#include <vector>

namespace movira::test {

// The source and build trees (set by ctest through the environment).
std::string SourceDir();
std::string BinaryDir();

// A fresh, empty directory for this test case, removed by nobody (ctest's tree).
std::string ScratchDir(const std::string &name);

// Runs a shell command, returns its exit status.
int RunCommand(const std::string &command);

// Makes a media file with the ffmpeg program once per build tree and returns its
// path; args are ffmpeg's arguments before the output name.
std::string MakeMedia(const std::string &fileName, const std::string &ffmpegArgs);

// The environment variable's value, empty when it is not set.
std::string Env(const char *name);

std::string ReadFile(const std::string &path);
std::vector<std::string> ReadLines(const std::string &path);

} // namespace movira::test
