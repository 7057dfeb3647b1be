'use strict';
// A tar archive of several files, as one Blob that receivers unpack with any tar: ustar headers,
// with a pax header before an entry whose name or size does not fit ustar's fields. The files'
// contents are referenced, not read: the archive is read piece by piece when it is sealed.
//
// Nothing here touches the page or the network. Browsers tell no permissions, so every file
// gets 0644; its time is the file's own.
const KorvelTar = (() => {
  const BLOCK = 512;
  const USTAR_NAME = 100;
  const USTAR_SIZE_LIMIT = 8 ** 11; // eleven octal digits
  const utf8 = new TextEncoder();

  class TarError extends Error {
    constructor(message, name) {
      super(message);
      this.entryName = name;
    }
  }

  // Why `names` cannot be one archive's entries, naming the first that cannot; null when they can.
  // Each file goes under its own name at the top, so a name is one path element and unique.
  function refusal(names) {
    const seen = new Set();
    for (const name of names) {
      if (name === '' || name === '.' || name === '..' || /[/\\\0]/.test(name)) {
        return new TarError('cannot be a name in the bundle', name);
      }
      if (seen.has(name)) return new TarError('is the name of two of the files', name);
      seen.add(name);
    }
    return null;
  }

  const octal = (value, width) => value.toString(8).padStart(width - 1, '0') + '\0';

  function put(header, offset, text) {
    header.set(typeof text === 'string' ? utf8.encode(text) : text, offset);
  }

  // One 512-byte ustar header; `name` must already fit its 100 bytes.
  function header(name, size, mtime, type) {
    const block = new Uint8Array(BLOCK);
    put(block, 0, name);
    put(block, 100, octal(0o644, 8));
    put(block, 108, octal(0, 8));
    put(block, 116, octal(0, 8));
    put(block, 124, octal(size < USTAR_SIZE_LIMIT ? size : 0, 12));
    put(block, 136, octal(mtime, 12));
    put(block, 148, '        '); // the checksum counts its own field as spaces
    put(block, 156, type);
    put(block, 257, 'ustar\u000000');
    const sum = block.reduce((total, byte) => total + byte, 0);
    put(block, 148, sum.toString(8).padStart(6, '0') + '\0 ');
    return block;
  }

  // A pax record "<length> <key>=<value>\n", its length counting its own digits.
  function paxRecord(key, value) {
    const body = utf8.encode(` ${key}=${value}\n`).length;
    let length = body + 1;
    while (String(length).length + body !== length) length++;
    return `${length} ${key}=${value}\n`;
  }

  // What a reader without pax shows: the name in ASCII, cut to fit.
  const fallbackName = (name) => name.replace(/[^\x20-\x7e]/g, '_').slice(0, USTAR_NAME);

  const padding = (size) => new Uint8Array((BLOCK - (size % BLOCK)) % BLOCK);

  function entry(file, mtime) {
    const name = utf8.encode(file.name);
    const ascii = /^[\x20-\x7e]*$/.test(file.name);
    let records = '';
    if (!ascii || name.length > USTAR_NAME) records += paxRecord('path', file.name);
    if (file.size >= USTAR_SIZE_LIMIT) records += paxRecord('size', String(file.size));
    const parts = [];
    if (records !== '') {
      const body = utf8.encode(records);
      parts.push(header(fallbackName('PaxHeaders/' + file.name), body.length, mtime, 'x'), body,
        padding(body.length));
    }
    parts.push(header(records === '' ? name : fallbackName(file.name), file.size, mtime, '0'),
      file, padding(file.size));
    return parts;
  }

  // The archive of `files` (File objects), each under its name, as a Blob; throws TarError when
  // their names cannot be its entries.
  function archive(files) {
    const problem = refusal(files.map((file) => file.name));
    if (problem) throw problem;
    const parts = [];
    for (const file of files) {
      const mtime = Math.max(0, Math.floor((file.lastModified ?? 0) / 1000));
      parts.push(...entry(file, mtime));
    }
    parts.push(new Uint8Array(2 * BLOCK)); // the end: two empty blocks
    return new Blob(parts, { type: 'application/x-tar' });
  }

  return { TarError, refusal, archive };
})();
