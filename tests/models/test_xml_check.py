"""The XML check before libSBML: where the native scan of the markup is sure
that the nesting stays within the limit, expat's pass runs without
following the nesting element by element; either way the check refuses,
accepts and complains exactly as the element-by-element check does (the
scan forced unsure), on a table of documents at the edges of the scan and
on drawn documents."""

import os

import pytest
from hypothesis import given, settings, strategies as st

from dornvex_models.errors import ModelReadError
from dornvex_models.formats import ReadLimits, sbml as sbml_reader
from dornvex_models.native import module as native

LIMIT = ReadLimits(max_xml_depth=4)


def nest(depth, inner=""):
    return "<e>" * depth + inner + "</e>" * depth


# (document, is the scan sure, the deepest nesting it counts when sure)
DOCUMENTS = {
    "at the limit": (nest(4), True, 4),
    "one beyond the limit": (nest(5), True, 5),
    "empty elements at the limit": (nest(3, "<x/><y a='1'/>"), True, 4),
    "an empty element beyond the limit": (nest(4, "<x />"), True, 5),
    "tags inside a comment": (nest(2, "<!-- <a><b><c><d> -->"), True, 2),
    "closing tags inside a comment": (nest(4, "<!-- </e></e> -->") + "", True, 4),
    "a comment ending in --->": ("<r><!-- x ---><a><b><c><d/></c></b></a></r>", True, 5),
    "markup inside CDATA": (nest(3, "<![CDATA[</e></e><a><b>]]]>"), True, 3),
    "closing tags inside CDATA, then deeper": (
        nest(3, "<![CDATA[</e></e>]]><f><g></g></f>"),
        True,
        5,
    ),
    "markup inside a processing instruction": (nest(3, "<?pi </e></e> ??>"), True, 3),
    "'/>' and '>' inside attribute values": (
        "<r a='/>' b=\"></r>\"><s><t><u><v/></u></t></s></r>",
        True,
        5,
    ),
    "an XML declaration in UTF-8": ("<?xml version='1.0' encoding='UTF-8'?>" + nest(5), True, 5),
    "a byte order mark": ("\ufeff" + nest(4), True, 4),
    "an XML declaration without encoding": ('<?xml version="1.0"?>\n' + nest(4), True, 4),
    "ISO-8859-1": ("<?xml version='1.0' encoding='iso-8859-1'?><r>\xe9</r>", True, 1),
    "a DOCTYPE": ("<!DOCTYPE r><r/>", False, None),
    "declared entities": (
        '<!DOCTYPE r [<!ENTITY a "<e><e><e><e><e></e></e></e></e></e>">]><r>&a;</r>',
        False,
        None,
    ),
    "an unknown encoding": ("<?xml version='1.0' encoding='x-unknown'?>" + nest(5), False, None),
    "an encoding named in the version": (
        "<?xml version=\"1.0 encoding='utf-8'\" encoding='utf-16'?><r/>",
        False,
        None,
    ),
    "UTF-16": (None, False, None),
    "not well-formed, then deep": ("<r><a></b>" + nest(6) + "</r>", True, 7),
    "deep, then not well-formed": (nest(6, "<a></b>"), True, 7),
    "a '<' inside a tag": ("<r <e><e><e><e><e></e></e></e></e></e></r>", False, None),
    "unclosed comment": ("<r><!-- <e><e><e><e><e>", True, 1),
    "text before the root": ("x" + nest(5), False, None),
}


def document_bytes(name, text):
    if name == "UTF-16":
        return ("<?xml version='1.0' encoding='UTF-16'?>" + nest(6)).encode("utf-16")
    if name == "ISO-8859-1":
        return text.encode("latin-1")
    return text.encode("utf-8")


def outcome(path, limits):
    try:
        return ("accepted", sbml_reader._check_xml(path, str(path), limits))
    except ModelReadError as e:
        return ("refused", str(e))


def element_by_element(monkeypatch, path, limits):
    with monkeypatch.context() as m:
        m.setattr(native, "xml_nesting", lambda p: (False, 0))
        return outcome(path, limits)


@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_quick_check_equals_the_check_element_by_element(tmp_path, monkeypatch, name):
    text, sure, deepest = DOCUMENTS[name]
    path = tmp_path / "model.xml"
    path.write_bytes(document_bytes(name, text))
    got_sure, got_deepest = native.xml_nesting(os.fsencode(path))
    assert got_sure == sure
    if sure:
        assert got_deepest == deepest
    assert outcome(path, LIMIT) == element_by_element(monkeypatch, path, LIMIT)


def beside_the_parse(monkeypatch, path, limits):
    """The verdict as a command's worker takes it: the check in a forked
    process where the scan is sure."""
    with monkeypatch.context() as m:
        m.setattr(sbml_reader, "_BESIDE", [True])
        try:
            check = sbml_reader._Check(path, str(path), limits)
            try:
                return ("accepted", check.verdict())
            finally:
                check.close()
        except ModelReadError as e:
            return ("refused", str(e))


@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_check_beside_the_parse_equals_the_check_element_by_element(tmp_path, monkeypatch, name):
    text, _, _ = DOCUMENTS[name]
    path = tmp_path / "model.xml"
    path.write_bytes(document_bytes(name, text))
    assert beside_the_parse(monkeypatch, path, LIMIT) == element_by_element(
        monkeypatch, path, LIMIT
    )


def test_check_beside_the_parse_without_a_verdict_from_its_process(tmp_path, monkeypatch):
    # a process that ends without writing (killed, out of memory): the
    # check runs in the reader's own process
    path = tmp_path / "model.xml"
    path.write_bytes(b"<r><a></b></r>")
    expected = element_by_element(monkeypatch, path, LIMIT)
    monkeypatch.setattr(sbml_reader.os, "write", lambda fd, data: 0)
    assert beside_the_parse(monkeypatch, path, LIMIT) == expected
    assert expected[0] == "accepted"
    assert expected[1][0].startswith("not well-formed XML")


def test_unreadable_file_is_left_to_the_check(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"missing\.xml"):
        native.xml_nesting(os.fsencode(tmp_path / "missing.xml"))


# Fragments of drawn documents: markup that opens, closes or hides elements.
FRAGMENTS = st.sampled_from(
    [
        "<e>",
        "<e a='1'>",
        '<e a="/>">',
        "</e>",
        "<x/>",
        "<x a='>'/>",
        "<!-- <e><e> -->",
        "<!-- </e></e> -->",
        "<![CDATA[</e><e>]]>",
        "<?p </e>?>",
        "text",
        "&lt;",
        "</e >",
        "<e",
        ">",
        "/>",
        "-->",
        "]]>",
    ]
)


@settings(max_examples=300, deadline=None)
@given(st.lists(FRAGMENTS, max_size=30), st.integers(1, 6))
def test_drawn_documents_give_the_same_verdict(tmp_path_factory, fragments, depth):
    path = tmp_path_factory.mktemp("xml") / "model.xml"
    path.write_bytes(("<r>" + "".join(fragments) + "</r>").encode())
    limits = ReadLimits(max_xml_depth=depth)
    quick = outcome(path, limits)
    original = native.xml_nesting
    try:
        native.xml_nesting = lambda p: (False, 0)
        full = outcome(path, limits)
    finally:
        native.xml_nesting = original
    assert quick == full
