"""imgseal_image(): the seal step of a firmware build."""

def _imgseal_image_impl(ctx):
    build_id = ctx.attr.build_id
    if build_id < -32768 or build_id > 65535:
        fail("imgseal_image(%s): build_id %d does not fit in 16 bits (-32768 to 65535)" % (ctx.label.name, build_id))
    payload = ctx.file.payload
    image = ctx.outputs.out
    ctx.actions.run(
        executable = ctx.executable._tool,
        arguments = [payload.path, str(build_id), image.path],
        inputs = [payload],
        outputs = [image],
        mnemonic = "ImgsealSeal",
        progress_message = "Sealing %s (build id %d)" % (image.short_path, build_id),
    )
    return [DefaultInfo(files = depset([image]))]

_imgseal_image = rule(
    implementation = _imgseal_image_impl,
    attrs = {
        "payload": attr.label(allow_single_file = True, mandatory = True),
        "build_id": attr.int(mandatory = True),
        "out": attr.output(mandatory = True),
        # The tool built from source for the machine that runs the seal; as
        # an input of the action, a changed tool seals again.
        "_tool": attr.label(default = Label("//:imgseal"), executable = True, cfg = "exec"),
    },
)

def imgseal_image(name, payload, build_id, out = None, **kwargs):
    """Seals payload into out (<name>.img by default) with build_id.

    Args:
      name: the target's name.
      payload: the file to seal, a label.
      build_id: an integer from -32768 to 65535, checked when the build is
        analysed, before any action runs.
      out: the image's file name; <name>.img if None.
      **kwargs: the attributes every rule takes (visibility, tags, ...).
    """
    _imgseal_image(name = name, payload = payload, build_id = build_id, out = out or name + ".img", **kwargs)
