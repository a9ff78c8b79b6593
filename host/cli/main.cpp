// SPDX-License-Identifier: MIT
// The ilbm command-line tool: reads, writes and edits IFF ILBM pictures through the filter module.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "report.h"

namespace {

const char generalHelp[] = R"(Usage: ilbm COMMAND [OPTIONS] ARGUMENTS
       ilbm --help | --version

Reads, writes and edits IFF ILBM pictures (palette, extra half-brite, HAM, true colour, masked) and
multi-page (CAT) files, writes PBM, and reads the other IFF picture kinds (PBM, ACBM, RGB8, RGBN, DEEP,
ANIM).

Commands:
  info      describe files: size, depth, compression, colours, pages
  pages     describe every page of a multi-page file
  convert   ILBM to PNG/PPM/PAM, or PNG/PNM/PAM to ILBM (one file, or many with --to)
  extract   write every page of a multi-page file as separate images, or on one contact sheet
  add       add, insert or replace a page of a multi-page file
  delete    remove a page of a multi-page file
  join      build a multi-page file from images

'ilbm COMMAND --help' describes a command; the manual page ilbm(1) describes everything.
Exit status: 0 success, 1 failure, 2 usage error.
)";

struct Command {
    const char *name;
    int (*run)(const cli::Args &);
};

const Command commands[] = {
    {"info", cli::runInfo},       {"pages", cli::runPages}, {"convert", cli::runConvert},
    {"extract", cli::runExtract}, {"add", cli::runAdd},     {"delete", cli::runDelete},
    {"join", cli::runJoin},
};

// Standard output flushed and checked: a write that failed at any point (a full disk, a closed file)
// fails the run, as the shell tools do.
int checkedOutput(int code) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flushError = errno;
    if (flushed && !std::ferror(stdout))
        return code;
    cli::reportError("standard output",
                     flushError ? cli::systemText("cannot write", flushError) : std::string("cannot write"));
    return cli::ExitFailure;
}

int run(int argc, char **argv) {
    if (argc < 2) {
        // The error line, then the usage and the commands, on standard error as for any usage error.
        std::fputs("ilbm: no command given\n", stderr);
        std::fputs(generalHelp, stderr);
        return cli::ExitUsage;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(generalHelp, stdout);
        return cli::ExitOk;
    }
    if (first == "--version") {
        std::printf("ilbm %s\n", ILBM_VERSION);
        return cli::ExitOk;
    }
    cli::Args args(argv + 2, argv + argc);
    for (const Command &command : commands)
        if (first == command.name)
            return command.run(args);
    if (!first.empty() && first[0] == '-')
        return cli::usageError("", "unknown option '" + first + "'");
    return cli::usageError("", "unknown command '" + first + "'");
}

} // namespace

int main(int argc, char **argv) {
    return checkedOutput(run(argc, argv));
}
