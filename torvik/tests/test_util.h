// Helpers shared by the launcher's tests.
#ifndef TORVIK_TESTS_TEST_UTIL_H
#define TORVIK_TESTS_TEST_UTIL_H

#include <string>

namespace testutil {

// A fresh directory under TMPDIR (or /tmp), removed with its content when the
// object goes out of scope.
class TempDir {
       public:
	TempDir();
	~TempDir();
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	const std::string& path() const { return path_; }
	// path() + "/" + name
	std::string file(const std::string& name) const;

       private:
	std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace testutil

#endif  // TORVIK_TESTS_TEST_UTIL_H
