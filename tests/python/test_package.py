"""The package as a user gets it: installed offline into a fresh virtual
environment, and written in Python that 3.9 still reads."""

import ast
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import skip_for_missing, unique_key

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
PACKAGE = os.path.join(SOURCE, "src", "zelta")
INSTALL_TIMEOUT_S = 300  # generous: a venv with pip, then a build of the package


def package_files():
    return sorted(os.path.join(PACKAGE, name) for name in os.listdir(PACKAGE)
                  if name.endswith(".py"))


def annotations(tree):
    """Every annotation in tree: of arguments, results and assignments."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            found.append(node.returns)
            arguments = node.args
            for arg in arguments.posonlyargs + arguments.args + arguments.kwonlyargs + \
                    [arguments.vararg, arguments.kwarg]:
                found.append(arg.annotation if arg is not None else None)
        elif isinstance(node, ast.AnnAssign):
            found.append(node.annotation)
    return [annotation for annotation in found if annotation is not None]


class PackageTest(unittest.TestCase):
    def test_sources_are_python_3_9(self):
        for path in package_files():
            with self.subTest(path=os.path.basename(path)):
                with open(path) as f:
                    tree = ast.parse(f.read(), path, feature_version=(3, 9))
                # X | Y in an annotation is evaluated at run time, and fails before 3.10.
                for annotation in annotations(tree):
                    unions = [n for n in ast.walk(annotation)
                              if isinstance(n, ast.BinOp) and isinstance(n.op, ast.BitOr)]
                    self.assertEqual(unions, [], "line {}".format(annotation.lineno))

    def test_installs_offline_into_a_fresh_venv_and_imports(self):
        for module, package in (("ensurepip", "python3-venv"), ("setuptools", "python3-setuptools"),
                                ("wheel", "python3-wheel")):
            found = subprocess.run([sys.executable, "-c", "import " + module],
                                   capture_output=True).returncode == 0
            if not found:
                skip_for_missing(self, "needs the module {} (apt-get install {})".format(
                    module, package))
        work = tempfile.mkdtemp(prefix="zelta-python-venv-")
        self.addCleanup(shutil.rmtree, work, True)
        # A copy, since a build leaves build/ and *.egg-info beside the sources.
        source = os.path.join(work, "python")
        shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                      "__pycache__"))
        venv = os.path.join(work, "env")
        env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        # The commands of docs/python.md.
        steps = [
            [sys.executable, "-m", "venv", "--system-site-packages", venv],
            [os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
             source],
        ]
        for argv in steps:
            done = subprocess.run(argv, cwd=work, env=env, capture_output=True, text=True,
                                  timeout=INSTALL_TIMEOUT_S)
            self.assertEqual(done.returncode, 0, "{}\n{}{}".format(argv, done.stdout, done.stderr))
        key = unique_key()  # no segment under it
        probe = ("import os, zelta\n"
                 "print(zelta.__version__)\n"
                 "folder = os.path.dirname(zelta.__file__)\n"
                 "print(folder)\n"
                 "print(os.path.exists(os.path.join(folder, 'py.typed')))\n"
                 "try:\n"
                 "    zelta.Block({})\n"
                 "except zelta.BlockError as error:\n"
                 "    print(error.errno)\n").format(key)
        done = subprocess.run([os.path.join(venv, "bin", "python"), "-c", probe], cwd=work,
                              env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        version, folder, typed, error = done.stdout.split("\n")[:4]
        self.assertEqual(version, "1.0.0")
        self.assertTrue(folder.startswith(venv + os.sep), folder)
        self.assertEqual(typed, "True")
        self.assertEqual(error, "2")  # ENOENT: no block under that key
