#!/usr/bin/python3
"""Writes the generated test pictures of the analysis tests into a folder.

    make_test_pictures.py DIR          the pictures, one file name per line on stdout
    make_test_pictures.py --tall DIR   tall pictures that get region tiles
    make_test_pictures.py --resize DIR pictures for the resampler and Pillow's resizes of them
    make_test_pictures.py --normalized REFERENCE_DIR FILE...
                                       the reference's decoded and normalised RGB pixels of each
                                       file as FILE.rgb, and "FILE W H" (or "FILE error: ...") lines

Each picture exercises one decoding or normalising path: every format, EXIF orientation,
alpha, palette, grey, 16-bit, multi-frame and truncated cases. Pillow writes most of them; the
few that Pillow cannot write (16-bit colour PNG, grey PNG with a transparent colour) are put
together by hand.
"""
import io
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image


def photo(w, h, seed):
    """Smooth shapes plus a little noise: enough detail for every hash bit to matter."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    r = 128 + 100 * np.sin(x / (w / 5.0) + seed)
    g = 128 + 90 * np.cos(y / (h / 4.0) - seed)
    b = 128 + 80 * np.sin((x + y) / ((w + h) / 7.0))
    a = np.stack([r, g, b], axis=2) + rng.normal(0, 12, (h, w, 3))
    a[h // 4:h // 2, w // 5:w // 2] = (230, 40, 60)
    return np.clip(a, 0, 255).astype(np.uint8)


def exif_with_orientation(value):
    exif = Image.Exif()
    exif[0x0112] = value
    return exif.tobytes()


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def raw_png(array, color_type, bit_depth, extra_chunks=()):
    """A PNG from a numpy array (uint8 or big-endian uint16 samples), no filtering."""
    h, w = array.shape[:2]
    if bit_depth == 16:
        rows = array.astype(">u2").reshape(h, -1).view(np.uint8)
    else:
        rows = array.reshape(h, -1).astype(np.uint8)
    raw = b"".join(b"\0" + rows[i].tobytes() for i in range(h))
    ihdr = struct.pack(">IIBBBBB", w, h, bit_depth, color_type, 0, 0, 0)
    body = png_chunk(b"IHDR", ihdr) + b"".join(extra_chunks)
    return b"\x89PNG\r\n\x1a\n" + body + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b"")


def save(img, fmt, **kw):
    buf = io.BytesIO()
    img.save(buf, fmt, **kw)
    return buf.getvalue()


def pictures():
    base = photo(160, 120, 1)
    rgb = Image.fromarray(base, "RGB")
    grey = rgb.convert("L")
    alpha = np.clip(np.mgrid[0:120, 0:160][1] * 2, 0, 255).astype(np.uint8)
    alpha[:20, :] = 0
    rgba = Image.fromarray(np.dstack([base, alpha]), "RGBA")
    la = Image.fromarray(np.dstack([np.asarray(grey), alpha]), "LA")
    pal = rgb.quantize(colors=32)
    pal_trns = pal.copy()
    pal_trns.info["transparency"] = 3
    out = {}
    jpeg = save(rgb, "JPEG", quality=90)
    out["jpeg_rgb.jpg"] = jpeg
    out["jpeg_444.jpg"] = save(rgb, "JPEG", quality=85, subsampling=0)
    out["jpeg_422.jpg"] = save(rgb, "JPEG", quality=85, subsampling=1)
    out["jpeg_odd_size.jpg"] = save(Image.fromarray(photo(157, 93, 5), "RGB"), "JPEG", quality=80)
    out["jpeg_grey.jpg"] = save(grey, "JPEG", quality=90)
    out["jpeg_cmyk.jpg"] = save(rgb.convert("CMYK"), "JPEG", quality=90)
    out["jpeg_progressive.jpg"] = save(rgb, "JPEG", quality=90, progressive=True)
    for o in range(0, 10):
        out["jpeg_orientation_%d.jpg" % o] = save(rgb, "JPEG", quality=90, exif=exif_with_orientation(o))
    out["jpeg_truncated.jpg"] = jpeg[: len(jpeg) * 3 // 5]
    out["png_named.jpg"] = save(rgb, "PNG")
    out["png_rgb.png"] = save(rgb, "PNG")
    out["png_rgba.png"] = save(rgba, "PNG")
    out["png_la.png"] = save(la, "PNG")
    out["png_grey.png"] = save(grey, "PNG")
    out["png_bilevel.png"] = save(grey.convert("1"), "PNG")
    out["png_palette.png"] = save(pal, "PNG")
    out["png_palette_transparent.png"] = save(pal_trns, "PNG", transparency=3)
    out["png_orientation_6.png"] = save(rgb, "PNG", exif=exif_with_orientation(6))
    out["png_orientation_3.png"] = save(rgba, "PNG", exif=exif_with_orientation(3))
    g16 = (np.asarray(grey).astype(np.uint16) * 3)  # spans 0..765: the reference clips at 255
    out["png_grey16.png"] = raw_png(g16, 0, 16)
    out["png_rgb16.png"] = raw_png(base.astype(np.uint16) * 257 + 3, 2, 16)
    out["png_rgba16.png"] = raw_png(np.dstack([base, alpha]).astype(np.uint16) * 257, 6, 16)
    out["png_grey_trns.png"] = raw_png(np.asarray(grey), 0, 8, [png_chunk(b"tRNS", struct.pack(">H", 128))])
    out["png_rgb_trns.png"] = raw_png(base, 2, 8, [png_chunk(b"tRNS", struct.pack(">HHH", 230, 40, 60))])
    xmp = b'<x:xmpmeta><rdf:Description tiff:Orientation="8"/></x:xmpmeta>'
    out["png_xmp_orientation_8.png"] = raw_png(base, 2, 8, [png_chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + xmp)])
    hexed = exif_with_orientation(5).hex()
    profile = ("\nexif\n%8d\n" % (len(hexed) // 2) + "\n".join(hexed[i:i + 72] for i in range(0, len(hexed), 72)))
    out["png_raw_profile_orientation_5.png"] = raw_png(
        base, 2, 8, [png_chunk(b"zTXt", b"Raw profile type exif\0\0" + zlib.compress(profile.encode()))])
    png = out["png_rgb.png"]
    out["png_truncated.png"] = png[: len(png) * 2 // 3]
    out["gif_palette.gif"] = save(pal, "GIF")
    out["gif_transparent.gif"] = save(pal_trns, "GIF", transparency=3)
    frames = [pal, Image.fromarray(photo(160, 120, 9), "RGB").quantize(colors=16)]
    out["gif_animated.gif"] = save(frames[0], "GIF", save_all=True, append_images=frames[1:], duration=100)
    out["bmp_rgb.bmp"] = save(rgb, "BMP")
    out["bmp_palette.bmp"] = save(pal, "BMP")
    out["bmp_grey.bmp"] = save(grey, "BMP")
    out["tiff_rgb.tif"] = save(rgb, "TIFF")
    out["tiff_lzw.tiff"] = save(rgb, "TIFF", compression="tiff_lzw")
    out["tiff_rgba.tif"] = save(rgba, "TIFF")
    out["tiff_grey16.tif"] = save(Image.fromarray(g16, "I;16"), "TIFF")
    out["tiff_cmyk.tif"] = save(rgb.convert("CMYK"), "TIFF")
    out["tiff_orientation_8.tif"] = save(rgb, "TIFF", exif=exif_with_orientation(8))
    out["tiff_multipage.tif"] = save(rgb, "TIFF", save_all=True, append_images=[grey.convert("RGB")])
    out["webp_lossless.webp"] = save(rgb, "WEBP", lossless=True)
    out["webp_lossy.webp"] = save(rgb, "WEBP", quality=80)
    out["webp_alpha.webp"] = save(rgba, "WEBP", lossless=True)
    out["webp_orientation_6.webp"] = save(rgb, "WEBP", lossless=True, exif=exif_with_orientation(6))
    out["webp_animated.webp"] = save(rgb, "WEBP", save_all=True, append_images=[grey.convert("RGB")], lossless=True)
    return out


def resize_cases(folder):
    """Pictures and Pillow's Lanczos resizes of them: NAME.rgb / NAME.l and NAME_WxH.out."""
    lines = []
    pics = {"rgb": Image.fromarray(photo(333, 211, 3), "RGB"), "l": Image.fromarray(photo(97, 389, 4), "RGB").convert("L")}
    sizes = [(32, 32), (9, 8), (96, 96), (333, 5), (7, 211), (420, 315), (1000, 700), (1, 1), (500, 100)]
    for name, img in pics.items():
        with open(os.path.join(folder, name + ".raw"), "wb") as f:
            f.write(img.tobytes())
        for w, h in sizes:
            out = img.resize((w, h), Image.Resampling.LANCZOS)
            fname = "%s_%dx%d.out" % (name, w, h)
            with open(os.path.join(folder, fname), "wb") as f:
                f.write(out.tobytes())
            lines.append("%s %d %d %d %s %d %d" % (name + ".raw", img.width, img.height, len(img.getbands()), fname, w, h))
    return lines


def normalized(reference_dir, files):
    sys.path.insert(0, reference_dir)
    import fingerprint as fp
    for path in files:
        try:
            img = fp.normalize_image(fp.decode_image(path))
        except Exception as exc:
            print("%s error: %s: %s" % (path, type(exc).__name__, exc))
            continue
        with open(path + ".rgb", "wb") as f:
            f.write(img.tobytes())
        print("%s %d %d" % (path, img.width, img.height))


def tall_pictures():
    return {
        "tall_1000x2400.png": save(Image.fromarray(photo(1000, 2400, 11), "RGB"), "PNG"),
        "tall_916x2200.jpg": save(Image.fromarray(photo(916, 2200, 12), "RGB"), "JPEG", quality=90),
        "tall_1500x4000.jpg": save(Image.fromarray(photo(1500, 4000, 13), "RGB"), "JPEG", quality=85),
    }


def main(argv):
    if argv and argv[0] == "--normalized":
        normalized(argv[1], argv[2:])
        return 0
    if argv and argv[0] == "--resize":
        print("\n".join(resize_cases(argv[1])))
        return 0
    folder = argv[-1]
    for name, data in sorted((tall_pictures() if argv[0] == "--tall" else pictures()).items()):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
