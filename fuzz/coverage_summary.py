#!/usr/bin/env python3
"""Region coverage of the functions each fuzz target is for.

Usage: coverage_summary.py <target> <replay program> <profdata>
Reads `llvm-cov export` of the replay program and prints, for each file the
target is for, how many of its functions of interest ran and what share of
their code regions ran.  A decoder target counts only the decoder's side of
a file that also holds the encoder.
"""
import json
import re
import subprocess
import sys

# target -> [(file name, regex over demangled function names or None for all)]
SPEC = {
    "decode_lzw": [("filter_lzw.cpp", r"s_LZWD_|lzw_string_length|lzw_write_string")],
    "decode_flate": [("filter_flate.cpp", r"s_zlibD_|s_zlib_alloc|s_zlib_free|zlib_window|dynamic_state")],
    "decode_rld": [("filter_rle.cpp", r"s_RLD_")],
    "decode_fax": [("filter_fax_decode.cpp", None), ("filter_fax.cpp", r"s_CFD_|cf_raster")],
    "decode_dct": [("filter_dct.cpp", r"s_DCTD_|s_DCT_set_defaults"),
                   ("jpeg_glue.cpp", r"decompress|read|source|skip|destroy|error|message")],
    "decode_png": [("filter_png_pred.cpp", r"s_PNGPD_|s_pngp_init|s_PNGP_reinit|paeth|pngp_count|<[0-4], true>|<true>")],
    "decode_ahx": [("filter_ascii.cpp", r"s_AXD_|s_hex_process|make_hex")],
    "decode_eexec": [("filter_eexec.cpp", r"s_exD_|exd_white")],
    "decode_pstring": [("filter_pstring.cpp", r"s_PSSD_|is_octal")],
    "decode_bt": [("filter_pstring.cpp", r"s_BT_")],
    "decode_chain": [("stream_chain.cpp", None), ("stream.cpp", None)],
    "roundtrip": [("filter_lzw.cpp", None), ("filter_flate.cpp", None), ("filter_rle.cpp", None),
                  ("filter_fax_encode.cpp", None), ("filter_fax_decode.cpp", None),
                  ("filter_png_pred.cpp", None), ("filter_ascii.cpp", r"AX|hex"),
                  ("filter_eexec.cpp", None), ("filter_pstring.cpp", None), ("filter_dct.cpp", None)],
    "pjl": [("pjl_parser.cpp", None), ("pjl_fs.cpp", None), ("pjl_host.cpp", None),
            ("pjl_interp.cpp", None), ("pl_main.cpp", None), ("pl_cursor.cpp", None)],
    "cmdline": [("pl_args.cpp", None), ("pl_options.cpp", None)],
    "param_list": [("param_serialize.cpp", r"unserial|serial"), ("c_param_list.cpp", None)],
}


def main():
    target, program, profdata = sys.argv[1:4]
    data = json.loads(subprocess.run(["llvm-cov", "export", program, "-instr-profile=" + profdata],
                                     capture_output=True, text=True, check=True).stdout)
    funcs = data["data"][0]["functions"]
    names = subprocess.run(["c++filt"], input="\n".join(f["name"] for f in funcs),
                           capture_output=True, text=True).stdout.split("\n")
    for fname, pattern in SPEC.get(target, []):
        ran = total = covered = regions = 0
        for f, dm in zip(funcs, names):
            if not f["filenames"][0].endswith("/" + fname):
                continue
            if pattern and not re.search(pattern, dm):
                continue
            total += 1
            ran += 1 if f["count"] > 0 else 0
            # Code regions of the function's own file (kind 0).
            for r in f["regions"]:
                if r[5] == 0 and r[7] == 0:
                    regions += 1
                    covered += 1 if r[4] > 0 else 0
        share = 100.0 * covered / regions if regions else 0.0
        part = "" if pattern is None else " (" + ("decoder side" if target.startswith("decode_") else "part") + ")"
        print(f"   {fname + part:44} functions {ran:3}/{total:<3} regions {share:5.1f}%")


if __name__ == "__main__":
    main()
