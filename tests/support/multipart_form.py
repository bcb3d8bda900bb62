"""The uploaded file of a multipart/form-data body, for the Python test peers."""


def multipart_file(content_type, body):
    """(file name, bytes) of the part named "file"; (None, b"") without one."""
    boundary = content_type.split("boundary=", 1)[1].strip().strip('"').encode()
    for part in body.split(b"--" + boundary):
        if b"\r\n\r\n" not in part:
            continue
        head, data = part.split(b"\r\n\r\n", 1)
        if b'name="file"' not in head:
            continue
        name = head.split(b'filename="', 1)[1].split(b'"', 1)[0].decode()
        return name, data[:-2] if data.endswith(b"\r\n") else data
    return None, b""
