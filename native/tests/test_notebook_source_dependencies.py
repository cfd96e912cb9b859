import pytest

from zorbecompute._native import notebook_source_dependencies as deps

MISSING = (
    "Notebook deployment cannot find source for: {}. Define these names in earlier cells, "
    "or pass runtime values as function arguments."
)


@pytest.mark.parametrize(
    "sources, expected",
    [
        pytest.param([], [], id="empty"),
        pytest.param(("x = 1",), [0], id="single cell, tuple input"),
        pytest.param(["x = 1", "y = 2", "print(x)"], [0, 2], id="unrelated cell left out"),
        pytest.param(
            ["a = 1", "b = a", "a = 2", "print(b)"], [0, 1, 2, 3], id="second pass adds redefinition"
        ),
        pytest.param(["y = z", "z = 1\nprint(y)"], [0, 1], id="name defined by the last cell"),
        pytest.param(["def (", "x = 1", "print(x)"], [1, 2], id="unselected syntax error"),
        pytest.param(["x = 1", "x = (", "print(x)"], [0, 2], id="broken redefinition is skipped"),
        pytest.param(["import os", "list = []", "print(os.sep, len(list))"], [0, 2], id="builtins"),
        pytest.param(
            ["import numpy as np", "def f(v):\n    return np.sum(v) + k", "k = 3", "f([1])"],
            [0, 1, 2, 3],
            id="free name of a function found after it",
        ),
        pytest.param(["x = 'é'", "y = f'{x}²'"], [0, 1], id="non-ascii"),
    ],
)
def test_selected_cells(sources, expected):
    assert deps(sources) == expected


@pytest.mark.parametrize(
    "sources, message",
    [
        pytest.param(["print(zeta)"], MISSING.format("zeta"), id="single cell"),
        pytest.param(
            ["x = 1", "print(b, a, x, b)\nlen(c)"], MISSING.format("a, b, c"), id="sorted, once each"
        ),
        pytest.param(
            ["x = (", "print(x)"],
            MISSING.format("x"),
            id="a cell that does not parse defines nothing",
        ),
        pytest.param(["x = 1", "if x"], "SyntaxError: expected ':' at byte offset 4", id="last cell"),
        pytest.param(
            ["x = 1\r\ny = 'ü'\r\nz = ]"],
            "SyntaxError: unmatched ']' at byte offset 21",
            id="crlf and multi-byte",
        ),
        pytest.param(
            ["a = 1\x00"],
            "SyntaxError: source code string cannot contain null bytes at byte offset 0",
            id="embedded nul",
        ),
        pytest.param(
            ["x = " + "(" * 300 + ")" * 300],
            "SyntaxError: too many nested parentheses at byte offset 204",
            id="deep nesting",
        ),
    ],
)
def test_value_errors(sources, message):
    with pytest.raises(ValueError) as info:
        deps(sources)
    assert str(info.value) == message


def test_parser_giving_up_is_a_value_error():
    with pytest.raises(ValueError) as info:
        deps(["x = " + "-" * 100000 + "1"])
    assert str(info.value).startswith("SyntaxError: ")
    assert str(info.value).endswith(" at byte offset 0")


def test_warning_filters_do_not_matter_and_are_left_alone():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        filters = list(warnings.filters)
        assert deps(["p = '\\d'", "print(p)"]) == [0, 1]
        assert warnings.filters == filters


def test_subclasses_of_str_and_of_sequences_are_taken():
    class Text(str):
        pass

    class Cells(list):
        pass

    assert deps(Cells([Text("x = 1"), Text("print(x)")])) == [0, 1]


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda: deps("x = 1"), "argument 'sources': Can't extract `str` to `Vec`", id="str"),
        pytest.param(
            lambda: deps(3), "argument 'sources': 'int' object cannot be converted to 'Sequence'", id="int"
        ),
        pytest.param(
            lambda: deps(["x = 1", b"y = 2"]),
            "argument 'sources': 'bytes' object cannot be converted to 'PyString'",
            id="bytes item",
        ),
        pytest.param(
            lambda: deps(),
            "notebook_source_dependencies() missing 1 required positional argument: 'sources'",
            id="missing",
        ),
        pytest.param(
            lambda: deps([], []),
            "notebook_source_dependencies() takes 1 positional arguments but 2 were given",
            id="surplus",
        ),
        pytest.param(
            lambda: deps(cells=[]),
            "notebook_source_dependencies() got an unexpected keyword argument 'cells'",
            id="unknown keyword",
        ),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_argument_and_signature():
    assert deps(sources=["x = 1"]) == [0]
    assert deps.__text_signature__ == "(sources)"
    assert deps.__doc__ == "Use the notebook kernel/browser planner for deployment source selection too."
    assert deps.__module__ == "zorbecompute._native"


def _reference_offset(source):
    """The byte offset of the interpreter's own error location, clamped."""
    import re

    try:
        compile(source, "<notebook cell>", "exec", 0x400, True)
    except SyntaxError as error:
        msg, line, column = error.msg, error.lineno, error.offset
    else:
        raise AssertionError("source parses")
    if not line or line < 1:
        return msg, 0
    parts = re.split(r"(\r\n|\r|\n)", source)
    lines, ends = parts[0::2], parts[1::2] + [""]
    if line > len(lines):
        return msg, len(source.encode())
    start = sum(len((lines[i] + ends[i]).encode()) for i in range(line - 1))
    text = lines[line - 1]
    chars = min(max((column or 1) - 1, 0), len(text))
    return msg, start + len(text[:chars].encode())


@pytest.mark.parametrize(
    "source",
    [
        "x = 1\ny = (",
        "é = 'ü' +\n",
        "a = 1\r\nb = 'ß'\r\nc = ]",
        "a = 1\rb = )",
        "def f():\n\treturn 1\n  x = 2",
        "s = '€€€' if else",
        "print('𝄞', )(",
        "x = '''\nabc",
        "f(**)",
        "for x in :\n    pass",
        "class:",
        "if x:\n",
    ],
)
def test_error_offsets_follow_the_interpreter(source):
    msg, offset = _reference_offset(source)
    with pytest.raises(ValueError) as info:
        deps([source])
    assert str(info.value) == f"SyntaxError: {msg} at byte offset {offset}"
    assert offset <= len(source.encode())


class Alarm(Exception):
    pass


@pytest.mark.parametrize("raised", [Alarm, KeyboardInterrupt])
def test_signal_handler_exceptions_end_a_long_call(raised):
    # Ctrl-C or a raising handler during a long call must reach the caller,
    # not be swallowed by the analysis.
    import signal

    def handler(signum, frame):
        raise raised("alarm")

    sources = ["v%d = %d" % (i, i) for i in range(20000)] + ["print(%s)" % " + ".join(
        "v%d" % i for i in range(0, 20000, 7))]
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(raised, match="alarm"):
            deps(sources)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_exception_while_sizing_the_sources_is_raised():
    class Cells:
        def __getitem__(self, index):
            return ["x = 1"][index]

        def __len__(self):
            raise Alarm("len")

    with pytest.raises(Alarm, match="len"):
        deps(Cells())
