# Reads Photoshop documents' merged composites with psd-tools and writes their pixels the way
# the composite route must produce them: RGB unless already RGB or L, reduced with Lanczos to
# the given width when wider. Prints "MODE WIDTH HEIGHT" per document, "none" without a
# composite and "error" when psd-tools cannot read it.
import sys

from PIL import Image
from psd_tools import PSDImage
from psd_tools.api import pil_io


def composite(path, max_width, out):
    psd = PSDImage.open(path)
    image = psd.topil()
    if image is None:
        return "none"
    if image.mode in ("RGBA", "LA"):
        # psd-tools un-mattes the merged colours of documents with transparency; the
        # composite as Photoshop shows it on white is the stored colour channels as they are.
        size = (psd.width, psd.height)
        planes = psd._record.image_data.get_data(psd._record.header)
        bands = [pil_io._create_image(size, c, psd.depth) for c in planes[: len(image.mode) - 1]]
        image = Image.merge(image.mode[:-1], bands)
    if image.mode not in ("RGB", "L"):
        image = image.convert("RGB")
    if 0 < max_width < image.width:
        height = max(1, round(image.height * max_width / image.width))
        image = image.resize((max_width, height), Image.LANCZOS)
    with open(out, "wb") as f:
        f.write(image.tobytes())
    return "%s %d %d" % (image.mode, image.width, image.height)


# Arguments: triples of document path, max width, output path; one result line each.
args = sys.argv[1:]
for i in range(0, len(args), 3):
    try:
        print(composite(args[i], int(args[i + 1]), args[i + 2]))
    except Exception:  # a document psd-tools cannot read
        print("error")
