"""The installed Python module: a text packed with its own metadata and
read back, and a stream there and back."""
import qtd

poem = b"the cat sat on the mat, the cat sat on the hat\n"
document = qtd.pack(poem, metadata={"DOCNAME": "Poem", "AUTHOR": "A. Writer", "DATE": "202612221200"})
with qtd.open(document) as doc:
    assert doc.text() == poem
    values = doc.values
    print(f'libqtd {qtd.version()} from Python: document "{values["DOCNAME"]}" by {values["AUTHOR"]}, '
          f'{values["DATE"]}, storage {doc.storage}, {doc.text_size} bytes of text, stream {qtd.compress(b"ab").hex()}')
