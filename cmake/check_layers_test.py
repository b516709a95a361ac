#!/usr/bin/env python3
"""check_layers.py over small trees and closure files written here: a tree
that keeps every rule passes, and each offence of the table fails it with
one line naming the file, the line and the rule."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# A tree in which every layer uses what it may, and mentions the forbidden
# name only in comments.
CLEAN_TREE = {
    "platform/clock.h": "#pragma once\n",
    "outside/halden/halden.h": '#pragma once\n#include "platform/clock.h"\n',
    "outside/halden/modem_map.cpp": '#include "modem_map.h"\n#include "halden.h"\n',
    "outside/halden/modem_map.h": "#pragma once\n",
    "outside/ardent/ardent.cpp": '#include "outside/halden/halden.h"\n#include <sqlite3.h>\n',
    "outside/halden/tests/halden_test.cpp": '#include "testing/test_home.h"\n',
    "core/base/debug_log.cpp": ('#include "core/base/debug_log.h"\n#include "outside/halden/halden.h"\n'
                                "// no gSettings here\n/* nor gSettings\n   here */ int x;\n"),
    "core/base/debug_log.h": '#pragma once\n#include "fuzzer/FuzzedDataProvider.h"\n',
    "core/gateway/gateway_settings.h": '#pragma once\n#include "core/base/debug_log.h"\nint gSettings;\n',
    "outside/emberly/ucp.cpp": '#include "outside/emberly/ucp.h"\n#include "core/base/debug_log.h"\n',
    "outside/emberly/ucp.h": '#include "outside/ardent/ardent.h"\n',
    "gateway/links/queue_pass.cpp": '#include "gateway/inbound/route_selection.h"\n',
    "gateway/inbound/route_selection.cpp": '#include "core/gateway/gateway_settings.h"\n',
    "smpp/async_submit.h": '#include "core/base/debug_log.h"\n',
    "relay/content/text_templates.cpp": ('#include "relay/content/text_templates.h"\n'
                                         '#include "core/base/mime_charsets.h"\n#include "core/mms/mms_fields.h"\n'
                                         '#include "platform/clock.h"\n// not gateway/web/x.h\n'),
    "relay/content/tests/text_templates_test.cpp": '#include "testing/test_home.h"\n',
    "outside/gossen/gossen.cpp": '#include "core/mms/mms_fields.h"\n#include "outside/halden/halden.h"\n',
    "relay/core/relay_store.cpp": '#include "relay/content/text_templates.h"\n#include "core/queue/queue_file.h"\n',
    "relay/web/mm1_submission.cpp": '#include "relay/core/relay_store.h"\n#include "relay/content/codec.h"\n',
    "relay/connections/mm7_client.cpp": '#include "relay/core/relay_store.h"\n',
    "relay/mirel/relay_main.cpp": '#include "relay/web/relay_web.h"\n#include "relay/connections/mm7_client.h"\n',
    "gateway/web/push_page.cpp": ('#include "gateway/wap/push.h"\n#include "gateway/links/link_helpers.h"\n'
                                  '#include "gateway/inbound/route_selection.h"\n'),
    "gateway/tolvas/service.cpp": '#include "gateway/web/web_server.h"\n#include "gateway/wap/push.h"\n',
    "gateway/links/smpp_link.cpp": '#include "smpp/smpp_async_submit.h"\n',
    "smpp/kerrin_frame.cpp": ('#include "smpp/kerrin.h"\n#include "outside/halden/halden.h"\n'
                              '#include "core/base/library_binding.h"\n'),
    "smpp/library/exports.cpp": '#include "smpp/kerrin.h"\n',
    "smpp/tests/pdu_test.cpp": '#include "testing/peers.h"\n',
}

# One offence each: the file written (or appended to) and the words of the
# line the check must print for it.
SOURCE_OFFENCES = [
    ("core/queue/bulk_queue.cpp", "int a;\nint b = gSettings.debug;\n",
     "core/queue/bulk_queue.cpp:2: names gSettings: the shared core never names it"),
    ("core/fuzz/recipients_fuzz.cpp", "x = gSettings;\n", "core/fuzz/recipients_fuzz.cpp:1: names gSettings"),
    ("core/base/util.cpp", '#include "core/gateway/gateway_settings.h"\n',
     "core/base/util.cpp:1: includes core/gateway/gateway_settings.h: the shared core uses only"),
    ("core/accounts/a.cpp", '#include "smpp/async_submit.h"\n', "core/accounts/a.cpp:1: includes smpp/async_submit.h"),
    ("core/wsp/w.h", '#include "gateway/links/x.h"\n', "core/wsp/w.h:1: includes gateway/links/x.h"),
    ("core/base/r.h", '#include "relay/mms.h"\n', "core/base/r.h:1: includes relay/mms.h"),
    ("core/base/c.h", '#include "config/pages.h"\n', "core/base/c.h:1: includes config/pages.h"),
    ("core/base/t.h", '#include "outside/corvin/corvin.h"\n', "core/base/t.h:1: includes outside/corvin/corvin.h"),
    ("core/base/smpp_async_submit.h", "#pragma once\n",
     "core/base/smpp_async_submit.h:1: the shared core holds no smpp_async_submit.h"),
    ("core/base/gateway_settings.cpp", "\n", "core/base/gateway_settings.cpp:1: the shared core holds no"),
    ("core/queue/q.cpp", '#include "core/base/smpp_async_submit.h"\n',
     "core/queue/q.cpp:1: includes core/base/smpp_async_submit.h: the shared core includes no smpp_async_submit*"),
    ("outside/halden/h.cpp", '#include "core/base/debug_log.h"\n',
     "outside/halden/h.cpp:1: includes core/base/debug_log.h: the lower outside layer uses only"),
    ("outside/daltry/d.cpp", '\n#include "smpp/async_submit.h"\n', "outside/daltry/d.cpp:2: includes smpp/async_submit.h"),
    ("outside/ardent/a.cpp", '#include "gateway/web/x.h"\n', "outside/ardent/a.cpp:1: includes gateway/web/x.h"),
    ("outside/fenwick/f.cpp", '#include "core/gateway/gateway_settings.h"\n',
     "outside/fenwick/f.cpp:1: includes core/gateway/gateway_settings.h: the upper outside layer uses only"),
    ("outside/corvin/c.cpp", '#include "smpp/kerrin.h"\n', "outside/corvin/c.cpp:1: includes smpp/kerrin.h"),
    ("outside/emberly/e.cpp", '#include "outside/fenwick/cimd.h"\n', "outside/emberly/e.cpp:1: includes outside/fenwick/cimd.h"),
    ("outside/pellam/p.cpp", '#include "testing/test_home.h"\n', "outside/pellam/p.cpp:1: includes testing/test_home.h"),
    ("gateway/inbound/i.cpp", '#include "gateway/links/route_tables.h"\n',
     "gateway/inbound/i.cpp:1: includes gateway/links/route_tables.h: gateway/inbound/ never uses gateway/links/"),
    ("core/gateway/g.cpp", '#include "gateway/tolvas/service.h"\n', "core/gateway/g.cpp:1: includes gateway/tolvas/service.h"),
    ("relay/content/r.cpp", '#include "gateway/web/web_pages.h"\n',
     "relay/content/r.cpp:1: includes gateway/web/web_pages.h: the relay never uses"),
    ("relay/core/c.h", '\n#include "core/gateway/gateway_settings.h"\n',
     "relay/core/c.h:2: includes core/gateway/gateway_settings.h: the relay never uses"),
    ("relay/web/w.cpp", '#include "smpp/async_submit.h"\n', "relay/web/w.cpp:1: includes smpp/async_submit.h: the relay never uses"),
    ("relay/content/tests/t_test.cpp", '#include "gateway/links/x.h"\n',
     "relay/content/tests/t_test.cpp:1: includes gateway/links/x.h: the relay never uses"),
    ("gateway/web/m.cpp", '#include "relay/content/text_templates.h"\n',
     "gateway/web/m.cpp:1: includes relay/content/text_templates.h: the gateway never uses relay/"),
    ("outside/gossen/g.cpp", '#include "gateway/wap/push.h"\n',
     "outside/gossen/g.cpp:1: includes gateway/wap/push.h: the upper outside layer uses only"),
    ("outside/gossen/h.h", '#include "core/gateway/gateway_settings.h"\n',
     "outside/gossen/h.h:1: includes core/gateway/gateway_settings.h: the upper outside layer uses only"),
    ("outside/gossen/r.cpp", '#include "relay/content/text_templates.h"\n',
     "outside/gossen/r.cpp:1: includes relay/content/text_templates.h: the upper outside layer uses only"),
    ("gateway/inbound/p.cpp", '#include "gateway/wap/push.h"\n',
     "gateway/inbound/p.cpp:1: includes gateway/wap/push.h: gateway/inbound/ never uses"),
    ("gateway/links/w.cpp", '#include "gateway/web/web_server.h"\n',
     "gateway/links/w.cpp:1: includes gateway/web/web_server.h: gateway/links/ never uses"),
    ("gateway/wap/tests/w_test.cpp", '#include "gateway/web/web_pages.h"\n',
     "gateway/wap/tests/w_test.cpp:1: includes gateway/web/web_pages.h: gateway/wap/ never uses"),
    ("gateway/web/s.cpp", '#include "gateway/tolvas/service.h"\n',
     "gateway/web/s.cpp:1: includes gateway/tolvas/service.h: gateway/web/ never uses gateway/tolvas/"),
    ("relay/content/s.cpp", '#include "relay/core/relay_store.h"\n',
     "relay/content/s.cpp:1: includes relay/core/relay_store.h: relay/content/ never uses"),
    ("relay/core/w.h", '#include "relay/web/relay_web.h"\n',
     "relay/core/w.h:1: includes relay/web/relay_web.h: relay/core/ never uses"),
    ("relay/web/c.cpp", '#include "relay/connections/mm7_client.h"\n',
     "relay/web/c.cpp:1: includes relay/connections/mm7_client.h: relay/web/ never uses"),
    ("relay/connections/w.cpp", '#include "relay/web/relay_web.h"\n',
     "relay/connections/w.cpp:1: includes relay/web/relay_web.h: relay/connections/ never uses"),
    ("smpp/g.cpp", '#include "core/gateway/gateway_settings.h"\n',
     "smpp/g.cpp:1: includes core/gateway/gateway_settings.h: Kerrin uses only"),
    ("smpp/library/c.cpp", '#include "outside/corvin/corvin.h"\n',
     "smpp/library/c.cpp:1: includes outside/corvin/corvin.h: Kerrin uses only"),
]

# Link closures: clean lines, then one offending line each.
CLEAN_LINKS = [
    ("quor_core_accounts", "core/accounts/", "quor_core_base", "core/base/"),
    ("quor_core_base", "core/base/", "quor_halden", "outside/halden/"),
    ("quor_ardent", "outside/ardent/", "quor_halden", "outside/halden/"),
    ("quor_ardent", "outside/ardent/", "quor_platform", "platform/"),
    ("emberly", "outside/emberly/", "quor_emberly", "outside/emberly/"),
    ("quor_fenwick", "outside/fenwick/", "quor_core_base", "core/base/"),
    ("quor_core_gateway", "core/gateway/", "quor_core_queue", "core/queue/"),
    ("quor_gateway_links", "gateway/links/", "quor_gateway_inbound", "gateway/inbound/"),
    ("tolvas", "gateway/tolvas/", "quor_core_gateway", "core/gateway/"),
    ("quor_relay_content", "relay/content/", "quor_core_mms", "core/mms/"),
    ("quor_relay_content", "relay/content/", "quor_platform", "platform/"),
    ("gossen", "outside/gossen/", "quor_core_mms", "core/mms/"),
    ("quor_relay_core", "relay/core/", "quor_relay_content", "relay/content/"),
    ("quor_relay_web", "relay/web/", "quor_relay_core", "relay/core/"),
    ("mirel", "relay/mirel/", "quor_relay_connections", "relay/connections/"),
    ("quor_gateway_web", "gateway/web/", "quor_gateway_wap", "gateway/wap/"),
    ("quor_smpp", "smpp/", "quor_halden", "outside/halden/"),
    ("kerrin", "smpp/library/", "quor_smpp", "smpp/"),
]
LINK_OFFENCES = [
    ("quor_core_queue", "core/queue/", "quor_core_gateway", "core/gateway/"),
    ("quor_core_wsp", "core/wsp/", "quor_smpp", "smpp/"),
    ("quor_core_base", "core/base/", "quor_emberly", "outside/emberly/"),
    ("quor_halden", "outside/halden/", "quor_core_base", "core/base/"),
    ("corvin", "outside/corvin/", "quor_core_gateway", "core/gateway/"),
    ("emberly", "outside/emberly/", "quor_fenwick", "outside/fenwick/"),
    ("quor_gateway_inbound", "gateway/inbound/", "quor_gateway_links", "gateway/links/"),
    ("quor_relay_content", "relay/content/", "quor_core_gateway", "core/gateway/"),
    ("mirel", "relay/core/", "quor_gateway_web", "gateway/web/"),
    ("mirel", "relay/core/", "quor_smpp", "smpp/"),
    ("tolvas", "gateway/tolvas/", "quor_relay_content", "relay/content/"),
    ("gossen", "outside/gossen/", "quor_gateway_wap", "gateway/wap/"),
    ("gossen", "outside/gossen/", "quor_relay_content", "relay/content/"),
    ("quor_gateway_wap", "gateway/wap/", "quor_gateway_web", "gateway/web/"),
    ("quor_relay_content", "relay/content/", "quor_relay_core", "relay/core/"),
    ("quor_relay_web", "relay/web/", "quor_relay_connections", "relay/connections/"),
    ("kerrin", "smpp/library/", "quor_core_gateway", "core/gateway/"),
]


def Run(*args):
    # In this process, as the command line would run it: a fresh
    # interpreter for each of the many cases cost most of the test's time.
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = check_layers.main(["check_layers.py", *args])
    return code, out.getvalue().splitlines()


def WriteTree(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "a", encoding="utf-8") as f:
            f.write(text)


class SourceRules(unittest.TestCase):
    def testCleanTreePasses(self):
        with tempfile.TemporaryDirectory() as root:
            WriteTree(root, CLEAN_TREE)
            code, lines = Run("sources", root)
            self.assertEqual((code, len(lines)), (0, 1), lines)

    def testEachOffenceFailsWithOneLineNamingIt(self):
        for path, text, expected in SOURCE_OFFENCES:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                WriteTree(root, CLEAN_TREE)
                WriteTree(root, {path: text})
                code, lines = Run("sources", root)
                self.assertEqual(code, 1, lines)
                self.assertEqual(len(lines), 2, lines)  # the offence and the count
                self.assertTrue(lines[0].startswith(expected), lines)
                self.assertEqual(lines[1], "1 offences against the layers")


class LinkRules(unittest.TestCase):
    def Check(self, rows):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "link_closures.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.writelines("\t".join(row) + "\n" for row in rows)
            return Run("links", path)

    def testCleanClosuresPass(self):
        code, lines = self.Check(CLEAN_LINKS)
        self.assertEqual(code, 0, lines)

    def testEachOffendingLinkFailsNamingBothEnds(self):
        for row in LINK_OFFENCES:
            with self.subTest(link=row):
                code, lines = self.Check(CLEAN_LINKS + [row])
                self.assertEqual(code, 1, lines)
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith(f"{row[0]} ({row[1]}) links {row[2]} ({row[3]}): "),
                                lines)

    def testMissingClosureFileFails(self):
        code, lines = Run("links", "/nonexistent/link_closures.txt")
        self.assertEqual(code, 1)
        self.assertIn("configure the build again", lines[0])


class SymbolOwners(unittest.TestCase):
    """Archives compiled here: quor_a and quor_b both linked into one program."""

    SOURCES = {
        "a": "int ReadHostName() { return 1; }\ninline int Shared() { return 2; }\n"
             "int UseA() { return Shared(); }\nint gCounter = 0;\n"
             "struct A {};\nbool operator==(A, A) { return true; }\n",
        "b": "inline int Shared() { return 2; }\nint UseB() { return Shared(); }\n"
             "struct B {};\nbool operator==(B, B) { return true; }\n",
    }

    def Build(self, root, sources):
        for name, text in sources.items():
            source = os.path.join(root, f"{name}.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text)
            subprocess.run(["c++", "-c", "-o", os.path.join(root, f"{name}.o"), source], check=True)
            subprocess.run(["ar", "rcs", os.path.join(root, f"libquor_{name}.a"),
                            os.path.join(root, f"{name}.o")], check=True)
        closures = os.path.join(root, "link_closures.txt")
        with open(closures, "w", encoding="utf-8") as f:
            f.write("prog\tgateway/tolvas/\tquor_a\tcore/base/\n"
                    "prog\tgateway/tolvas/\tquor_b\tcore/queue/\n"
                    "other\trelay/mirel/\tquor_a\tcore/base/\n")
        return Run("symbols", closures, root)

    def testInlineFunctionsInBothPass(self):
        with tempfile.TemporaryDirectory() as root:
            code, lines = self.Build(root, self.SOURCES)
            self.assertEqual(code, 0, lines)

    def testAFunctionOrVariableDefinedInBothFailsNamingIt(self):
        # The same function, an overload of it (two answers to one question)
        # and the same variable; an operator for another type is no offence.
        cases = [("int ReadHostName() { return 3; }\n", "ReadHostName"),
                 ("int ReadHostName(const char* key) { return *key; }\n", "ReadHostName"),
                 ("int gCounter = 5;\n", "gCounter")]
        for extra, name in cases:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as root:
                sources = dict(self.SOURCES, b=self.SOURCES["b"] + extra)
                code, lines = self.Build(root, sources)
                self.assertEqual(code, 1, lines)
                self.assertEqual(len(lines), 2, lines)
                self.assertEqual(lines[0], f"{name} is defined in both quor_a and quor_b (both "
                                 "linked into prog): one definition, in the layer both reach")

    def testNoLibrariesBuiltFails(self):
        with tempfile.TemporaryDirectory() as root:
            closures = os.path.join(root, "link_closures.txt")
            with open(closures, "w", encoding="utf-8") as f:
                f.write("prog\tgateway/tolvas/\tquor_a\tcore/base/\n")
            code, lines = Run("symbols", closures, root)
            self.assertEqual(code, 1)
            self.assertIn("build the tree first", lines[0])


if __name__ == "__main__":
    unittest.main()
