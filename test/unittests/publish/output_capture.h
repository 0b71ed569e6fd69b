#ifndef TEST_UNITTESTS_PUBLISH_OUTPUT_CAPTURE_H_
#define TEST_UNITTESTS_PUBLISH_OUTPUT_CAPTURE_H_

#include <string>

namespace publish {

// Sends this process's standard output and error into files while it lives,
// so a test sees exactly the bytes a command wrote to them. Not nestable.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();

  // What arrived so far.
  std::string Stdout();
  std::string Stderr();

 private:
  OutputCapture(const OutputCapture &);
  OutputCapture &operator=(const OutputCapture &);

  std::string ReadBack(int fd);

  int saved_fds_[2];
  int capture_fds_[2];
};

}  // namespace publish

#endif  // TEST_UNITTESTS_PUBLISH_OUTPUT_CAPTURE_H_
