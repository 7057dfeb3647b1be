'use strict';
// The sealed formats, exactly as the command line writes and reads them, on WebCrypto.
//
//   v1 (while its sealed text fits in 10 MiB): the record {"filename":...,"data":"<base64>"}
//      sealed with AES-256-GCM as nonce || ciphertext || tag, carried as padded URL-safe base64;
//      a text secret is sealed the same way, its plaintext the text itself.
//   v2 (larger files, and tar bundles): a 76-byte header (magic, salt, key commitment, metadata
//      length), the sealed metadata {"filename":...,"size":n} (a bundle's adds
//      "bundle":"tar","files":k), then 64 KiB chunks sealed one by one, each nonce naming its
//      position and whether it is the last.
//
// Nothing here touches the page or the network: bytes in, bytes out.
const KorvelFormats = (() => {
  const V1_LIMIT = 10485760;
  const CHUNK = 65536;
  const TAG = 16;
  const SEALED_CHUNK = CHUNK + TAG;
  const HEADER = 76;
  const MAGIC = [0x8b, 0x4b, 0x4f, 0x52, 0x56, 0x45, 0x4c, 0x02];
  const MAX_METADATA = 65536;
  const subtle = () => window.crypto.subtle;
  const utf8 = new TextEncoder();

  class FormatError extends Error {
    constructor(message, wrongKey = false) {
      super(message);
      this.wrongKey = wrongKey;
    }
  }

  // ---- base64, both alphabets, padded; the decoder skips CR and LF like the command line's.
  const STANDARD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const URL_SAFE = STANDARD.slice(0, 62) + '-_';

  function encodeBase64(bytes, alphabet = STANDARD) {
    const codes = new Uint8Array(4 * Math.ceil(bytes.length / 3));
    const table = Uint8Array.from(alphabet, (c) => c.charCodeAt(0));
    let o = 0;
    let i = 0;
    for (; i + 2 < bytes.length; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      codes[o++] = table[n >> 18];
      codes[o++] = table[(n >> 12) & 63];
      codes[o++] = table[(n >> 6) & 63];
      codes[o++] = table[n & 63];
    }
    if (i < bytes.length) {
      const two = i + 1 < bytes.length;
      const n = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
      codes[o++] = table[n >> 18];
      codes[o++] = table[(n >> 12) & 63];
      codes[o++] = two ? table[(n >> 6) & 63] : 61;
      codes[o++] = 61; // '='
    }
    return new TextDecoder().decode(codes);
  }

  function decodeBase64(text, alphabet = STANDARD) {
    const values = new Int16Array(128).fill(-1);
    for (let i = 0; i < 64; i++) values[alphabet.charCodeAt(i)] = i;
    const clean = text.replace(/[\r\n]/g, '');
    if (clean.length % 4 !== 0) throw new FormatError('not base64: bad length');
    const pad = clean.endsWith('==') ? 2 : clean.endsWith('=') ? 1 : 0;
    const out = new Uint8Array((clean.length / 4) * 3 - pad);
    let o = 0;
    for (let i = 0; i < clean.length; i += 4) {
      let n = 0;
      for (let j = 0; j < 4; j++) {
        const c = clean.charCodeAt(i + j);
        const last = i + 4 === clean.length;
        const v = c < 128 ? values[c] : -1;
        if (v < 0) {
          if (!(c === 61 && last && j >= 4 - pad)) throw new FormatError('not base64');
          n <<= 6;
        } else {
          if (last && j >= 4 - pad) throw new FormatError('not base64: misplaced padding');
          n = (n << 6) | v;
        }
      }
      out[o++] = n >> 16;
      if (o < out.length) out[o++] = (n >> 8) & 255;
      if (o < out.length) out[o++] = n & 255;
    }
    return out;
  }

  // ---- the drop key and its text: 32 random bytes, padded URL-safe base64 (44 characters).
  function newKey() {
    return window.crypto.getRandomValues(new Uint8Array(32));
  }
  const keyText = (key) => encodeBase64(key, URL_SAFE);
  function keyFromText(text) {
    const key = decodeBase64(text, URL_SAFE);
    if (![16, 24, 32].includes(key.length)) throw new FormatError('a key is 16, 24 or 32 bytes');
    return key;
  }

  // ---- the file name as the record's JSON string: HTML-safe escapes, lone surrogates as U+FFFD.
  function jsonName(name) {
    const escape = (code) => '\\u' + code.toString(16).padStart(4, '0');
    let out = '"';
    for (let i = 0; i < name.length; i++) {
      const c = name.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < name.length) {
        const next = name.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          out += name[i] + name[i + 1];
          i++;
          continue;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) out += escape(0xfffd);
      else if (c === 0x22) out += '\\"';
      else if (c === 0x5c) out += '\\\\';
      else if (c === 0x0a) out += '\\n';
      else if (c === 0x0d) out += '\\r';
      else if (c === 0x09) out += '\\t';
      else if (c < 0x20 || c === 0x3c || c === 0x3e || c === 0x26 || c === 0x2028 || c === 0x2029)
        out += escape(c);
      else out += name[i];
    }
    return out + '"';
  }

  // The last element of a name in either path syntax, so a sender cannot pick the folder.
  function baseName(name) {
    const cut = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
    return name.slice(cut + 1);
  }

  // ---- AES-GCM and HKDF-SHA-256 on WebCrypto.
  const aesKey = (raw) => subtle().importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
  async function hkdf(key, salt, info) {
    const material = await subtle().importKey('raw', key, 'HKDF', false, ['deriveBits']);
    const bits = await subtle().deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt, info: utf8.encode(info) }, material, 256);
    return new Uint8Array(bits);
  }
  async function seal(key, iv, plaintext, additionalData) {
    const params = { name: 'AES-GCM', iv };
    if (additionalData) params.additionalData = additionalData;
    return new Uint8Array(await subtle().encrypt(params, key, plaintext));
  }
  async function open(key, iv, sealed, additionalData, what) {
    const params = { name: 'AES-GCM', iv };
    if (additionalData) params.additionalData = additionalData;
    try {
      return new Uint8Array(await subtle().decrypt(params, key, sealed));
    } catch (e) {
      throw new FormatError(what);
    }
  }

  // A token derived from the key that proves it is known, and the hash a sender leaves with the
  // server to check it against: the claim token fetches a v2 drop, the revoke token removes a
  // drop of either format before it is fetched.
  const CLAIM = 'korvel v2 claim token';
  const REVOKE = 'korvel revoke token';
  const token = (key, info) => hkdf(key, new Uint8Array(0), info);
  const tokenText = async (key, info) => encodeBase64(await token(key, info), URL_SAFE);
  async function tokenHash(key, info) {
    const digest = await subtle().digest('SHA-256', await token(key, info));
    return encodeBase64(new Uint8Array(digest), URL_SAFE);
  }
  const claimToken = (key) => tokenText(key, CLAIM);
  const claimHash = (key) => tokenHash(key, CLAIM);
  const revokeToken = (key) => tokenText(key, REVOKE);
  const revokeHash = (key) => tokenHash(key, REVOKE);

  // ---- sizes: what a file of `size` bytes under `name` becomes, and back.
  const base64Length = (n) => 4 * Math.ceil(n / 3);
  // v1: the sealed text of the record, about 16/9 of the file.
  function v1Length(name, size) {
    const record = '{"filename":'.length + utf8.encode(jsonName(name)).length +
      ',"data":"'.length + base64Length(size) + '"}'.length;
    return base64Length(12 + record + TAG);
  }
  // v2's metadata record; a bundle's also says so, with the count of files in it.
  function v2Metadata(name, size, files = null) {
    const bundle = files === null ? '' : ',"bundle":"tar","files":' + files;
    return '{"filename":' + jsonName(name) + ',"size":' + size + bundle + '}';
  }
  // v2: header, sealed metadata, and the contents with a tag per chunk.
  function v2Length(name, size, files = null) {
    const metadata = utf8.encode(v2Metadata(name, size, files)).length;
    return HEADER + metadata + TAG + size + TAG * Math.max(1, Math.ceil(size / CHUNK));
  }

  // Whether the record of `size` bytes under `name` seals to no more than V1_LIMIT characters:
  // it is the sealed text a server's limit meets.
  const fitsV1 = (name, size) => v1Length(name, size) <= V1_LIMIT;

  // The bytes an upload of the file takes, in the format it is sent in: what a server's size
  // limit is measured against.
  const sealedSize = (name, size) => (fitsV1(name, size) ? v1Length : v2Length)(name, size);

  // The largest n in [0, limit] with length(n) <= limit, for a length that grows with n (and is
  // never below it); -1 when not even 0 fits.
  function largestWithin(length, limit) {
    limit = Math.min(limit, Number.MAX_SAFE_INTEGER);
    if (!(length(0) <= limit)) return -1;
    let low = 0;
    let high = limit;
    while (low < high) {
      const middle = Math.floor((low + high + 1) / 2);
      if (length(middle) <= limit) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  // The largest file under `name` whose upload fits a server's limit of `limit` bytes; -1 for
  // none. Below it a file may still not fit: one just small enough for sealed text can be
  // larger sealed than one sent in chunks, where the limit is under 10 MiB.
  function largestFile(limit, name = '') {
    const whole = largestWithin((n) => v1Length(name, n), Math.min(limit, V1_LIMIT));
    const chunked = largestWithin((n) => v2Length(name, n), limit);
    return chunked >= 0 && !fitsV1(name, chunked) ? Math.max(whole, chunked) : whole;
  }

  // About how large the file in a drop of `sealed` bytes is, by its format (1 or 2; anything
  // else: null). The name, sealed with it, is not known before the drop is opened: this is the
  // size under an empty name, larger than the true one by about the name's length.
  function fileSizeOf(format, sealed) {
    const length = String(format) === '1' ? v1Length : String(format) === '2' ? v2Length : null;
    if (length === null || !Number.isFinite(sealed)) return null;
    return Math.max(0, largestWithin((n) => length('', n), sealed));
  }

  // ---- v1

  async function sealV1Plaintext(plaintext, key) {
    const iv = window.crypto.getRandomValues(new Uint8Array(12));
    const sealed = await seal(await aesKey(key), iv, plaintext);
    const bytes = new Uint8Array(12 + sealed.length);
    bytes.set(iv);
    bytes.set(sealed, 12);
    return encodeBase64(bytes, URL_SAFE);
  }

  function sealV1(name, contents, key) {
    const record = '{"filename":' + jsonName(name) + ',"data":"' + encodeBase64(contents) + '"}';
    return sealV1Plaintext(utf8.encode(record), key);
  }

  // A text secret is sealed text whose plaintext is the text itself, not a file record.
  const sealText = (text, key) => sealV1Plaintext(utf8.encode(text), key);
  const textLength = (text) => base64Length(12 + utf8.encode(text).length + TAG);
  // The most UTF-8 bytes a text secret can have, sealed text being at most V1_LIMIT.
  const LARGEST_TEXT = (V1_LIMIT / 4) * 3 - 12 - TAG;
  // A text that a receiver would read as a file record (a JSON object, or null) cannot go as
  // text: it would arrive as a file.
  const readsAsRecord = (text) => parseRecord(text) !== null;

  // Opens v1 sealed text: {name, data} for a record, {text} for a plaintext that is none.
  async function openV1(text, key) {
    let bytes;
    try {
      bytes = decodeBase64(text, URL_SAFE);
    } catch (e) {
      throw new FormatError('The drop is damaged: it is not sealed text.');
    }
    if (bytes.length < 12) throw new FormatError('The drop is damaged: it is too short.');
    const plaintext = await open(await aesKey(key), bytes.subarray(0, 12), bytes.subarray(12),
      null, 'The key does not open this drop.');
    const plainText = new TextDecoder().decode(plaintext);
    const record = parseRecord(plainText);
    return record ? record : { text: plainText };
  }

  // The record's two fields, keys matched without regard to case (the later match wins); null
  // when the plaintext is not such a record.
  function parseRecord(text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return null;
    }
    if (value === null) return { name: '', data: new Uint8Array(0) };
    if (typeof value !== 'object' || Array.isArray(value)) return null;
    let name = null;
    let data = null;
    for (const key of Object.keys(value)) {
      if (key.toLowerCase() === 'filename') name = value[key];
      if (key.toLowerCase() === 'data') data = value[key];
    }
    if (name !== null && typeof name !== 'string') return null;
    let bytes = new Uint8Array(0);
    if (typeof data === 'string') {
      try {
        bytes = decodeBase64(data);
      } catch (e) {
        return null;
      }
    } else if (Array.isArray(data)) {
      if (!data.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return null;
      bytes = Uint8Array.from(data);
    } else if (data !== null) {
      return null;
    }
    return { name: name || '', data: bytes };
  }

  // ---- v2
  function chunkIv(index, last) {
    const iv = new Uint8Array(12);
    new DataView(iv.buffer).setUint32(7, index);
    iv[11] = last ? 1 : 0;
    return iv;
  }
  async function v2Keys(key, salt) {
    return {
      commitment: await hkdf(key, salt, 'korvel v2 commitment'),
      metadata: await aesKey(await hkdf(key, salt, 'korvel v2 metadata')),
      contents: await aesKey(await hkdf(key, salt, 'korvel v2 contents')),
    };
  }

  // Seals a File (or Blob) chunk by chunk into a list of byte arrays to upload as one Blob.
  // `progress(done, total)` follows the plaintext read; `files` is the count of files in a tar
  // bundle, null for a file. A salt is passed in only to check the sealer against known vectors;
  // every drop gets a fresh one.
  async function sealV2(file, name, key, { progress = () => {}, salt = null, files = null } = {}) {
    salt = salt || window.crypto.getRandomValues(new Uint8Array(32));
    const keys = await v2Keys(key, salt);
    const metadata = utf8.encode(v2Metadata(name, file.size, files));
    const header = new Uint8Array(HEADER);
    header.set(MAGIC);
    header.set(salt, 8);
    header.set(keys.commitment, 40);
    new DataView(header.buffer).setUint32(72, metadata.length + TAG);
    const parts = [header, await seal(keys.metadata, new Uint8Array(12), metadata, header)];
    const count = Math.max(1, Math.ceil(file.size / CHUNK));
    if (count > 2 ** 32) throw new FormatError('The file is too large.');
    for (let i = 0; i < count; i++) {
      const plain = new Uint8Array(await file.slice(i * CHUNK, (i + 1) * CHUNK).arrayBuffer());
      parts.push(await seal(keys.contents, chunkIv(i, i === count - 1), plain));
      progress(Math.min(file.size, (i + 1) * CHUNK), file.size);
    }
    return parts;
  }

  // Reads exact counts from a stream of byte arrays: fewer only at the stream's end.
  class ByteReader {
    constructor(next) {
      this.next = next; // async () => Uint8Array, or null at the end
      this.pending = [];
      this.held = 0;
      this.ended = false;
    }
    async fill(n) {
      while (this.held < n && !this.ended) {
        const piece = await this.next();
        if (piece === null) this.ended = true;
        else if (piece.length > 0) {
          this.pending.push(piece);
          this.held += piece.length;
        }
      }
    }
    async peek() {
      await this.fill(1);
      return this.held > 0 ? this.pending[0][0] : null;
    }
    async read(n) {
      await this.fill(n);
      const out = new Uint8Array(Math.min(n, this.held));
      let o = 0;
      while (o < out.length) {
        const head = this.pending[0];
        const take = Math.min(head.length, out.length - o);
        out.set(head.subarray(0, take), o);
        o += take;
        if (take === head.length) this.pending.shift();
        else this.pending[0] = head.subarray(take);
      }
      this.held -= out.length;
      return out;
    }
  }

  const isV2 = (firstByte) => firstByte === MAGIC[0];

  // A tar bundle's count of files, from metadata that name the drop one; null for a file.
  function bundleOf(metadata) {
    if (metadata.bundle !== 'tar') return null;
    return { files: Number.isSafeInteger(metadata.files) && metadata.files >= 0 ? metadata.files : null };
  }

  // Opens a v2 drop from `reader`. `begin({name, size})` is awaited once the metadata is open
  // and returns the sink {write(bytes), close()} the contents go to. Returns {name, size,
  // bundle}, `bundle` being {files} for a tar bundle and null for a file.
  async function openV2(reader, key, begin) {
    const header = await reader.read(HEADER);
    if (header.length < HEADER || MAGIC.some((b, i) => header[i] !== b))
      throw new FormatError('The drop is damaged: its header is cut short.');
    const keys = await v2Keys(key, header.subarray(8, 40));
    let difference = 0;
    for (let i = 0; i < 32; i++) difference |= keys.commitment[i] ^ header[40 + i];
    if (difference !== 0) throw new FormatError('The key does not open this drop.', true);
    const metadataLength = new DataView(header.buffer, header.byteOffset).getUint32(72);
    if (metadataLength < TAG || metadataLength > MAX_METADATA + TAG)
      throw new FormatError('The drop is damaged: its metadata length is wrong.');
    const sealedMetadata = await reader.read(metadataLength);
    if (sealedMetadata.length < metadataLength)
      throw new FormatError('The drop is damaged: it is cut short.');
    const metadata = JSON.parse(new TextDecoder().decode(await open(keys.metadata,
      new Uint8Array(12), sealedMetadata, header, 'The drop is damaged: its metadata do not open.')));
    if (metadata === null || typeof metadata !== 'object' || typeof metadata.filename !== 'string' ||
        !Number.isSafeInteger(metadata.size) || metadata.size < 0)
      throw new FormatError('The drop is damaged: its metadata are incomplete.');
    const file = { name: metadata.filename, size: metadata.size, bundle: bundleOf(metadata) };
    const sink = await begin(file);

    let total = 0;
    let current = await reader.read(SEALED_CHUNK);
    for (let index = 0; ; index++) {
      if (index >= 2 ** 32) throw new FormatError('The drop is damaged: too many chunks.');
      const next = current.length === SEALED_CHUNK ? await reader.read(SEALED_CHUNK) : new Uint8Array(0);
      const last = next.length === 0;
      if (current.length < TAG || (last && index > 0 && current.length === TAG))
        throw new FormatError('The drop is damaged: it is cut short.');
      const plain = await open(keys.contents, chunkIv(index, last), current, null,
        'The drop is damaged: a piece of it does not open.');
      total += plain.length;
      if (total > metadata.size) throw new FormatError('The drop is damaged: it is too long.');
      await sink.write(plain);
      if (last) break;
      current = next;
    }
    if (total !== metadata.size) throw new FormatError('The drop is damaged: it is cut short.');
    await sink.close();
    return file;
  }

  return {
    V1_LIMIT, fitsV1, sealedSize, largestFile, fileSizeOf, FormatError, ByteReader, encodeBase64, decodeBase64, URL_SAFE, newKey, keyText,
    keyFromText, baseName, claimToken, claimHash, revokeToken, revokeHash, sealV1, openV1, sealV2, openV2, isV2,
    sealText, textLength, LARGEST_TEXT, readsAsRecord, v2Length, largestWithin,
  };
})();
