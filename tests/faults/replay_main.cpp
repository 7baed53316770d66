// Replays fuzzer inputs kept in the tree (the seed corpus and every case a
// fuzzing run once broke) through the same checks, in the ordinary build.
//
//   faults-replay DIR_OR_FILE...
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reply_script.h"

namespace {

void collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) collect(path + "/" + n, files);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], &files);
  if (files.empty()) {
    fprintf(stderr, "faults-replay: no inputs\n");
    return 2;
  }
  int failed = 0;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const faults_test::ScriptResult r = faults_test::runReplyScript(data.data(), data.size());
    printf("%s: %zu bytes, %.1f s simulated, %llu polls, %llu writes, %llu violations\n", f.c_str(), data.size(),
           static_cast<double>(r.simulatedNs) / 1e9, static_cast<unsigned long long>(r.counts.polls),
           static_cast<unsigned long long>(r.counts.writes), static_cast<unsigned long long>(r.violations));
    for (const std::string& m : r.messages) printf("  VIOLATION %s\n", m.c_str());
    failed += r.violations != 0;
  }
  return failed ? 1 : 0;
}
