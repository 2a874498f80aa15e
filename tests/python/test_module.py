import Quillmere


def test_imports():
    assert Quillmere.__name__ == "Quillmere"
