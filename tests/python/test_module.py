"""What `import tavix_bindings` registers, and how the module behaves on re-entry."""

import ctypes
import inspect
import subprocess
import sys
import textwrap

import pytest

import tavix_bindings

REGISTERED = [
    "Keypair",
    "NoPeersSubscribedToTopicError",
    "AllQueuesFullError",
    "MessageTooLargeError",
    "NetworkingHandle",
    "PyFromSwarm",
    "ZenohHandle",
    "ZenohMessage",
]


def test_module_lists_exactly_the_registered_classes_in_order():
    public = [name for name in vars(tavix_bindings) if not name.startswith("__")]
    assert public == REGISTERED
    for name in REGISTERED:
        cls = getattr(tavix_bindings, name)
        assert isinstance(cls, type)
        assert cls.__name__ == name
    assert tavix_bindings.__doc__ and "native" in tavix_bindings.__doc__.lower()


def test_the_stub_describes_every_class_and_offers_no_other():
    import ast
    import pathlib

    stub = pathlib.Path(tavix_bindings.__file__).with_name("tavix_bindings.pyi")
    tree = ast.parse(stub.read_text())
    classes = [node.name for node in tree.body if isinstance(node, ast.ClassDef)]
    assert [c for c in classes if not c.startswith("_")] == REGISTERED
    assert not [c for c in classes if c.startswith("_")], "the stub offers names the module lacks"

    def check(node, cls, where):
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and not item.name.startswith("__"):
                assert hasattr(cls, item.name), f"{where}.{item.name}"
            elif isinstance(item, ast.ClassDef):  # a nested class is an attribute at run time
                assert hasattr(cls, item.name), f"{where}.{item.name}"
                check(item, getattr(cls, item.name), f"{where}.{item.name}")

    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            check(node, getattr(tavix_bindings, node.name), node.name)


def test_event_variants_hang_off_the_base_only():
    base = tavix_bindings.PyFromSwarm
    assert base.Message.__name__ == "PyFromSwarm_Message"
    assert base.Connection.__name__ == "PyFromSwarm_Connection"
    assert issubclass(base.Message, base) and issubclass(base.Connection, base)
    assert not hasattr(tavix_bindings, "PyFromSwarm_Message")
    assert not hasattr(tavix_bindings, "PyFromSwarm_Connection")
    assert not hasattr(tavix_bindings, "Message")


@pytest.mark.parametrize(
    "obj, expected",
    [
        (tavix_bindings.Keypair.generate, "()"),
        (tavix_bindings.Keypair.from_bytes, "(bytes)"),
        (tavix_bindings.Keypair.to_bytes, "(self, /)"),
        (tavix_bindings.Keypair.to_node_id, "(self, /)"),
        (tavix_bindings.PyFromSwarm.Message, "(origin, topic, data)"),
        (tavix_bindings.PyFromSwarm.Connection, "(peer_id, connected, remote_ip, remote_tcp_port)"),
    ],
)
def test_text_signatures_are_introspectable(obj, expected):
    assert str(inspect.signature(obj)) == expected


def test_repeated_initialisation_returns_the_same_module():
    del sys.modules["tavix_bindings"]
    try:
        import tavix_bindings as again
    finally:
        sys.modules["tavix_bindings"] = tavix_bindings
    assert again is tavix_bindings

    init = ctypes.PyDLL(tavix_bindings.__file__).PyInit_tavix_bindings
    init.restype = ctypes.py_object
    assert init() is tavix_bindings


def test_second_interpreter_cannot_import():
    # Run in a fresh process so that which interpreter imports first is certain.
    code = textwrap.dedent(
        """
        import tavix_bindings, _interpreters
        for config in ("legacy", "isolated"):
            interp = _interpreters.create(config)
            failure = _interpreters.run_string(interp, "import tavix_bindings")
            print(config, failure.type.__name__ if failure else "imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["legacy", "ImportError", "isolated", "ImportError"]
