#!/usr/bin/env python3
"""Runs check_layers over small throw-away trees."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


class CheckLayersTest(unittest.TestCase):
    def tree(self, files):
        """Writes {relative path: text} under a fresh src/ and returns the check's problems."""
        with tempfile.TemporaryDirectory() as top:
            src = os.path.join(top, "src")
            for rel, text in files.items():
                path = os.path.join(src, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            return [p.replace(src + os.sep, "") for p in check_layers.check_tree(src)]

    def test_includes_downwards_and_within_the_folder_pass(self):
        problems = self.tree({
            "base/error.h": "#pragma once\n",
            "core/store.h": '#include "base/error.h"\n#include "core/other.h"\n',
            "core/other.h": "",
            "vault/keys.cpp": '#include <vector>\n#include "core/store.h"\n#include "fmt/format.h"\n',
            "vault/keys_test.cpp": '#include "core/testing/temp.h"\n',
            "core/testing/temp.h": '#include "base/error.h"\n',
            "agent/main.cpp": '#  include "vault/keys.h"\n',
        })
        self.assertEqual(problems, [])

    def test_reports_each_include_against_the_order(self):
        cases = [
            # (file, text, what the problem says)
            ("base/text.h", '#include "core/store.h"\n', "base includes core, a layer above it"),
            ("platform/linux/acl.cpp", '#include "log/log.h"\n',
             "platform includes log, a layer above it"),
            ("cloud/conn.cpp", '#include "vault/keys.h"\n', "cloud includes its sibling vault"),
            ("cloud_signin/m.h", '#include "update/u.h"\n',
             "cloud_signin includes its sibling update"),
            # A test helper of a higher or sibling layer is still a dependency upwards.
            ("core/testing/fixture.h", '#include "vault/testing/db.h"\n',
             "core includes vault, a layer above it"),
            ("cloud/conn_test.cpp", '#include "accounts/testing/fake.h"\n',
             "cloud includes its sibling accounts"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                folder = path.split("/")[0]
                problems = self.tree({path: text, "vault/keys.h": "", "core/store.h": "",
                                      "log/log.h": "", "update/u.h": "", "accounts/a.h": "",
                                      folder + "/x.h": ""})
                self.assertEqual(problems, [f"{path}:1: {want}"])

    def test_only_platform_includes_its_implementations_and_fakes(self):
        cases = [
            # (file, included header, what the problem says; None: no problem)
            ("platform/linux/acl.cpp", "platform/fake/volume.h", None),
            ("platform/fake/volume.cpp", "platform/linux/sysfs.h", None),
            ("device/facts.cpp", "platform/volume.h", None),
            ("device/facts.cpp", "platform/linux/sysfs.h",
             "device includes platform/linux/sysfs.h, which only platform/ may include; "
             "use the facility's header"),
            # Tests and their helpers go through the facilities too.
            ("device/facts_test.cpp", "platform/fake/volume.h",
             "device includes platform/fake/volume.h, which only platform/ may include; "
             "use the facility's header"),
            ("cloud/testing/fixture.h", "platform/linux/sysfs.h",
             "cloud includes platform/linux/sysfs.h, which only platform/ may include; "
             "use the facility's header"),
        ]
        for path, header, want in cases:
            with self.subTest(path=path, header=header):
                problems = self.tree({path: f'#include "{header}"\n', "platform/volume.h": "",
                                      "platform/linux/sysfs.h": "", "platform/fake/volume.h": ""})
                self.assertEqual(problems, [] if want is None else [f"{path}:1: {want}"])

    def test_the_pam_module_takes_the_signin_client_and_what_it_stands_on_only(self):
        libraries = {"logon/client/CMakeLists.txt": "", "logon/protocol/CMakeLists.txt": ""}
        cases = [
            # (file, included header, the folder refused; None: no problem)
            ("pam/pam_orra.cpp", "logon/client/client.h", None),
            ("pam/options.cpp", "logon/protocol/activity_words.h", None),
            ("pam/decision.cpp", "platform/system_paths.h", None),
            ("pam/pam_orra.cpp", "activity/events.h", "activity"),
            ("pam/first_signin.h", "vault/keys.h", "vault"),
            ("pam/options.h", "core/config.h", "core"),
            ("pam/pam_orra.cpp", "logon/handshake.h", "logon"),
            # Its tests are not loaded anywhere.
            ("pam/decision_test.cpp", "core/testing/temp_data_folder.h", None),
        ]
        for path, header, refused in cases:
            with self.subTest(path=path, header=header):
                problems = self.tree({**libraries, path: f'#include "{header}"\n', header: ""})
                want = [f"{path}:1: pam includes {refused}; code loaded into other programs "
                        "takes only base, crypto, log, logon/client, logon/protocol, platform"]
                self.assertEqual(problems, want if refused else [])

    def test_cmake_links_match_the_includes(self):
        # base <- core <- vault, cloud; each case adds the files of one more folder, `agent`.
        lower = {
            "base/CMakeLists.txt": "orra_module(base DEPS fmt::fmt)\n",
            "base/error.h": "",
            "base/testing/matchers.h": '#include "base/error.h"\n',
            "core/CMakeLists.txt": "orra_module(core DEPS orra_base)\n",
            "core/files.h": '#include "base/error.h"\n',
            "core/testing/temp.h": '#include "core/files.h"\n',
            "vault/CMakeLists.txt": "orra_module(vault DEPS orra_core)\n",
            "vault/keys.h": '#include "core/files.h"\n',
            "cloud/CMakeLists.txt": "orra_module(cloud DEPS orra_core)\n",
            "cloud/conn.h": '#include "core/files.h"\n',
        }
        cmake = "agent/CMakeLists.txt"
        cases = [
            # (agent's CMake list, its files, the problems)
            ("what it includes through its links' links passes",
             "orra_module(agent DEPS orra_vault\n            TEST_DEPS orra_core_testing)\n",
             {"agent/main.cpp": '#include "vault/keys.h"\n#include "base/error.h"\n',
              "agent/main_test.cpp": '#include "core/testing/temp.h"\n'
                                     '#include "base/testing/matchers.h"\n'},
             []),
            ("an include of a folder it does not link",
             "orra_module(agent DEPS orra_vault)\n",
             {"agent/main.cpp": '#include "vault/keys.h"\n#include "cloud/conn.h"\n'},
             [f"src/{cmake}: agent includes cloud but does not link orra_cloud"]),
            ("a link it does not use, though a link of it does",
             "orra_module(agent DEPS orra_vault orra_core)  # orra_cloud\n",
             {"agent/main.cpp": '#include "vault/keys.h"\n'},
             [f"src/{cmake}: agent links orra_core but includes nothing of it"]),
            ("only the tests may use a test link",
             "orra_module(agent DEPS orra_base TEST_DEPS orra_vault)\n",
             {"agent/main.cpp": '#include "vault/keys.h"\n',
              "agent/main_test.cpp": '#include "vault/keys.h"\n'},
             [f"src/{cmake}: agent includes vault but does not link orra_vault",
              f"src/{cmake}: agent links orra_base but includes nothing of it"]),
            ("the tests' own links, and one of them unused",
             "orra_module(agent DEPS orra_cloud)\n"
             "target_link_libraries(orra_agent_test PRIVATE orra_vault orra_core_testing)\n",
             {"agent/main.cpp": '#include "cloud/conn.h"\n',
              "agent/main_test.cpp": '#include "vault/keys.h"\n'},
             [f"src/{cmake}: the tests of agent link orra_core but include nothing of it"]),
            ("a test include nothing brings",
             "orra_module(agent DEPS orra_cloud)\n",
             {"agent/main.cpp": '#include "cloud/conn.h"\n',
              "agent/testing/fixture.h": '#include "vault/keys.h"\n'},
             [f"src/{cmake}: the tests of agent include vault but do not link orra_vault"]),
        ]
        for name, links, files, want in cases:
            with self.subTest(name):
                problems = self.tree({**lower, cmake: links, **files})
                self.assertEqual(problems, [p.replace("src/", "") for p in want])

    def test_process_wide_accessors_are_used_in_the_composition_root_only(self):
        cases = [
            # (file, text, the accessor it names; None: no problem)
            ("directory/sync.cpp", "  return DefaultSyncEngine().SyncUser(local);\n",
             "DefaultSyncEngine"),
            ("vault/db/random.h", "randomDb& SharedRandomDb();\n", "SharedRandomDb"),
            ("cloud/c_test.cpp", "  SharedConversation ().Close();\n", "SharedConversation"),
            ("activity/a.cpp", "void BindDeviceNameSource(Source source) {\n",
             "BindDeviceNameSource"),
            ("core/testing/folder.cpp", "  ResetConfigCacheForTest();\n",
             "ResetConfigCacheForTest"),
            # Built and handed out where the process is wired.
            ("agent/wiring.cpp", "  static auto& c = SharedConversation();\n", None),
            # A statement's parameters, a comment and a longer name are no accessors.
            ("vault/db/sqlite.h", "  base::Error BindOne(int i, int64_t v);\n", None),
            ("logon/h.cpp", "  run();  // once DefaultSyncEngine() is gone\n", None),
            ("cloud/c.cpp", "  ProcessSharedState x = MySharedConversation();\n", None),
            # A function of its arguments is no accessor.
            ("base/text.cpp", "  return DefaultForm(text);\n", None),
            # The accessors the wiring replaced, defined or called, qualified or not.
            ("core/flags.h", "FlagWatcher& agentFlags();\n", "agentFlags"),
            ("logon/a.cpp", "  links.flags = &core::agentFlags();\n", "agentFlags"),
            ("directory/h.cpp", "  if (core::GetDeviceStatus() == s) {\n", "GetDeviceStatus"),
            ("agent/x.cpp", "  core::SetDeviceStatus(s);\n", None),
            ("accounts/s.h", "  ISystemLock& lock = core::SyncCritical(),\n", "SyncCritical"),
            ("directory/q.cpp", "  return accounts::LocalAccounts().List();\n", "LocalAccounts"),
            ("vault/k.cpp", "  Protector& m = masterKey ( );\n", "masterKey"),
            ("cloud/c.cpp", "  Dial(device::CurrentDeviceSignature().BiosUuid);\n",
             "CurrentDeviceSignature"),
            # A member, another class's function, a longer name or a class are not them.
            ("directory/h.cpp", "  if (links_.GetDeviceStatus() == s) {\n", None),
            ("directory/l.h", "  std::string GetDeviceStatus() override;\n", None),
            ("logon/a.cpp", "  return holder->masterKey();\n", None),
            ("accounts/s.cpp", "  SyncCriticalSection critical(Log(), lock);\n", None),
            ("accounts/l.cpp", "ConfiguredAccounts::ConfiguredAccounts() {}\n", None),
            ("accounts/l.cpp", "  Key k = Chain::masterKey();\n", None),
        ]
        for path, text, name in cases:
            with self.subTest(path=path):
                folder = path.split("/")[0]
                problems = self.tree({path: text})
                want = [] if name is None else [
                    f"{path}:1: {folder} uses {name}(); process-wide objects are built in "
                    "agent/ and passed in through constructors"]
                self.assertEqual(problems, want)

    def test_a_folder_with_its_own_library_is_checked_as_that_library(self):
        # logon/protocol <- logon/client, logon; the files below a folder with a CMakeLists.txt
        # belong to that folder's library, not to the folder above.
        lower = {
            "base/CMakeLists.txt": "orra_module(base)\n",
            "base/error.h": "",
            "logon/protocol/CMakeLists.txt": "orra_module(logon_protocol DEPS orra_base)\n",
            "logon/protocol/envelope.h": '#include "base/error.h"\n',
            "logon/protocol/srp/srp.h": '#include "base/error.h"\n',
            "logon/client/CMakeLists.txt":
                "orra_module(logon_client DEPS orra_logon_protocol)\n",
            "logon/client/client.h": '#include "logon/protocol/srp/srp.h"\n',
            "logon/CMakeLists.txt":
                "orra_module(logon DEPS orra_logon_protocol TEST_DEPS orra_logon_client)\n",
            "logon/server.h": '#include "logon/protocol/envelope.h"\n',
            "logon/server_test.cpp": '#include "logon/client/client.h"\n',
        }
        cases = [
            # (files added or replaced, the problems)
            ("the order holds", {}, []),
            ("the protocol includes the server",
             {"logon/protocol/framing.h": '#include "logon/server.h"\n'},
             ["logon/protocol/framing.h:1: logon/protocol includes logon, a layer above it",
              "logon/protocol/CMakeLists.txt: logon/protocol includes logon but does not link "
              "orra_logon"]),
            ("the client includes the server",
             {"logon/client/signin.h": '#include "logon/server.h"\n'},
             ["logon/client/signin.h:1: logon/client includes logon, a layer above it",
              "logon/client/CMakeLists.txt: logon/client includes logon but does not link "
              "orra_logon"]),
            ("the server does not link the protocol",
             {"logon/CMakeLists.txt": "orra_module(logon DEPS orra_base TEST_DEPS orra_logon_client)\n"},
             ["logon/CMakeLists.txt: logon includes logon/protocol but does not link "
              "orra_logon_protocol",
              "logon/CMakeLists.txt: logon links orra_base but includes nothing of it"]),
            ("the server's tests do not link the client",
             {"logon/CMakeLists.txt": "orra_module(logon DEPS orra_logon_protocol)\n"},
             ["logon/CMakeLists.txt: the tests of logon include logon/client but do not link "
              "orra_logon_client"]),
            ("a library folder outside the order",
             {"logon/widgets/CMakeLists.txt": "orra_module(logon_widgets)\n"},
             ["logon/widgets: folder has no place in the layer order"]),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                self.assertEqual(self.tree({**lower, **files}), want)

    def test_a_folder_outside_the_order_fails(self):
        problems = self.tree({"widgets/w.h": "", "agent/a.cpp": '#include "widgets/w.h"\n'})
        self.assertEqual(problems, [
            "agent/a.cpp:1: includes widgets/, which has no place in the layer order",
            "widgets: folder has no place in the layer order",
        ])

    def test_the_tool_exits_non_zero_on_a_problem(self):
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, "base"))
            os.makedirs(os.path.join(top, "agent"))
            with open(os.path.join(top, "base", "b.h"), "w") as f:
                f.write('#include "agent/a.h"\n')
            self.assertEqual(check_layers.main(["check_layers.py", top]), 1)
            os.remove(os.path.join(top, "base", "b.h"))
            self.assertEqual(check_layers.main(["check_layers.py", top]), 0)


if __name__ == "__main__":
    unittest.main()
