// The build-time generator refuses a catalogue or grant that does not hold together.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string output;
};

// Writes each manifest and a shell.json wrapping the grant into a fresh temporary directory. It
// then runs the generator named by HALVORO_ACCESS_TABLE with the output path, shell.json and the
// manifest paths as arguments, in that order, and deletes the directory. Every path is wrapped in
// single quotes for the shell.
Outcome run_generator(const std::map<std::string, std::string>& manifests, const std::string& grant) {
  std::string dir_template = (fs::temp_directory_path() / "access-gen-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of a
  // std::string is passed rather than a literal.
  const fs::path dir = ::mkdtemp(dir_template.data());
  std::string command = std::string("'") + HALVORO_ACCESS_TABLE + "' '" + (dir / "out.cpp").string() + "' '" +
                        (dir / "shell.json").string() + "'";
  // The grant text is spliced in raw, so each case must supply valid JSON for the "grant" value.
  std::ofstream(dir / "shell.json") << R"({"grant": )" << grant << "}";
  for (const auto& [name, text] : manifests) {
    std::ofstream(dir / name) << text;
    command += " '" + (dir / name).string() + "'";
  }
  // The status stays -1 only when popen itself fails.
  Outcome run{-1, {}};
  // Redirecting stderr into the pipe puts the generator's error messages into output, where the
  // cases look for them.
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    // pclose returns the wait status, which is nonzero when the generator exits with a nonzero
    // code.
    run.status = ::pclose(pipe);
  }
  // The check comes before remove_all because the output file is deleted along with the directory.
  run.output += fs::exists(dir / "out.cpp") ? "[written]" : "";
  fs::remove_all(dir);
  return run;
}

// The grant names "a:default", so every case with a manifest keyed "a" makes the generator resolve
// a's default set.
const std::string kGrant = R"({"windows": ["main"], "context": "local", "permissions": ["a:default"]})";

TEST(AccessTableGenerator, RefusesBrokenInput) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> manifests;
    std::string grant;
    const char* message;
  };
  const Case cases[] = {
      {"unknown default member",
       {{"a.json", R"({"key": "a", "commands": ["x"], "default": ["allow-y"]})"}},
       kGrant,
       R"("a:allow-y": "a" has no permission "allow-y")"},
      {"cycle of default sets",
       {{"a.json", R"({"key": "a", "commands": [], "default": ["b:default"]})"},
        {"b.json", R"({"key": "b", "commands": [], "default": ["a:default"]})"}},
       kGrant,
       R"(the default set of "a" contains itself)"},
      {"unknown granted manifest",
       {{"a.json", R"({"key": "a", "commands": ["x"], "default": []})"}},
       R"({"windows": ["main"], "context": "local", "permissions": ["core:default"]})",
       R"(no manifest "core")"},
      {"commands out of order",
       {{"a.json", R"({"key": "a", "commands": ["y", "x"], "default": []})"}},
       kGrant,
       R"(commands not in ascending order at "x")"},
      {"granted denial",
       {{"a.json", R"({"key": "a", "commands": ["x"], "default": []})"}},
       R"({"windows": ["main"], "context": "local", "permissions": ["a:deny-x"]})",
       R"("a:deny-x" denies)"},
      {"misspelt field",
       {{"a.json", R"({"key": "a", "commands": ["x"], "defaults": []})"}},
       kGrant,
       R"(unknown field "defaults")"},
      {"key and file name differ",
       {{"a.json", R"({"key": "core:a", "commands": [], "default": []})"}},
       kGrant,
       R"(the file of "core:a" is core-a.json)"},
  };
  for (const auto& c : cases) {
    const Outcome run = run_generator(c.manifests, c.grant);
    // Each broken input must fail, name its problem in the output and leave no out.cpp behind.
    EXPECT_NE(run.status, 0) << c.name;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
    EXPECT_EQ(run.output.find("[written]"), std::string::npos) << c.name;
  }

  // The control case: the command "y_z" is granted through "allow-y-z", so an underscore is
  // written as a hyphen in the identifier. The output must be exactly "[written]", meaning a
  // successful run prints nothing.
  const Outcome good = run_generator(
      {{"a.json", R"({"key": "a", "commands": ["x", "y_z"], "default": ["allow-y-z"]})"}}, kGrant);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.output, "[written]");
}

}  // namespace
