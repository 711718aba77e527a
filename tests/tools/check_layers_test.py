"""tools/check-layers on small trees: which includes it lets through and which it reports."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.environ.get("BRIVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                       "tools", "check-layers")

# Every header an include below may name.
HEADERS = [
    "common/include/common/json.hpp", "manifest/include/manifest/manifest.hpp", "packer/chunker.hpp",
    "src/sys/runtime.hpp", "src/http/client.hpp", "src/settings/store.hpp", "src/platform/paths.hpp",
    "src/game/paths.hpp", "src/game/detail.inl", "src/app/app_state.hpp", "src/commands/registry.hpp",
    "src/logging/logging.hpp", "src/logging/commands/commands.hpp",
]

# (file, include line, what the report says; None: allowed)
CASES = [
    ("src/game/install.cpp", '#include "common/json.hpp"', None),
    ("src/game/install.cpp", '#include "paths.hpp"', None),
    ("src/game/install.cpp", "#include <sys/stat.h>", None),
    ("src/game/install.cpp", "#include <fmt/format.h>", None),
    ("src/app/setup.cpp", '#include "../game/paths.hpp"', None),
    ("packer/emit.cpp", '#include "manifest/manifest.hpp"', None),
    ("tools/harness/main.cpp", '#include "app/app_state.hpp"', None),
    ("src/sys/runtime.cpp", '#include "game/paths.hpp"', "src/game sits above it"),
    ("src/sys/runtime.cpp", "#include <game/paths.hpp>", "src/game sits above it"),
    ("src/sys/runtime.cpp", '#include "../game/paths.hpp"', "src/game sits above it"),
    ("src/sys/runtime.cpp", '#include "game/detail.inl"', "src/game sits above it"),
    ("src/game/detail.inl", '#include "app/app_state.hpp"', "src/app sits above it"),
    ("src/settings/store.cpp", '#include "platform/paths.hpp"', "src/platform sits beside it"),
    # The registry sits between logging and the modules whose commands it carries; the logging
    # module's own commands sit above it, beside those modules.
    ("src/http/commands.cpp", '#include "commands/registry.hpp"', None),
    ("src/commands/registry.cpp", '#include "logging/logging.hpp"', None),
    ("src/logging/commands/commands.cpp", '#include "commands/registry.hpp"', None),
    ("src/logging/commands/commands.cpp", '#include "logging/logging.hpp"', None),
    ("src/commands/registry.cpp", '#include "http/client.hpp"', "src/http sits above it"),
    ("src/logging/writer.cpp", '#include "commands/registry.hpp"', "src/commands sits above it"),
    ("src/logging/writer.cpp", '#include "commands/commands.hpp"', "src/logging/commands sits above it"),
    ("src/logging/commands/commands.cpp", '#include "settings/store.hpp"', "src/settings sits beside it"),
    ("common/src/json.cpp", '#include "manifest/manifest.hpp"', "manifest sits above it"),
    ("src/game/install.cpp", '#include "packer/chunker.hpp"', "the launcher includes trovel's code"),
    ("src/http/client.cpp", '#include "chunker.hpp"', "the launcher includes trovel's code"),
    ("packer/emit.cpp", '#include "sys/runtime.hpp"', "trovel includes the launcher's code"),
]


class CheckLayersTest(unittest.TestCase):
    def run_on(self, path, line):
        root = tempfile.mkdtemp(prefix="brv-layers-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        for rel, text in [(h, "") for h in HEADERS] + [(path, line + "\n")]:
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "a") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True, timeout=60)

    def test_includes(self):
        for path, line, report in CASES:
            with self.subTest(path=path, include=line):
                r = self.run_on(path, line)
                if report is None:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(f"{path}:1: ", r.stdout)
                    self.assertIn(report, r.stdout)

    def test_tests_and_unknown_folders_are_not_checked(self):
        for path in ("tests/game/paths_test.cpp", "bench/game_bench.cpp", "ui/tool.cpp"):
            with self.subTest(path=path):
                self.assertEqual(self.run_on(path, '#include "app/app_state.hpp"').returncode, 0)


if __name__ == "__main__":
    unittest.main()
