'use strict';
// The send page: seal the chosen file, files (as one tar bundle) or text here, upload only the
// sealed bytes with the keeping time chosen, show the link; until the page is closed, the drop
// can be revoked or looked for.
(() => {
  const F = KorvelFormats;
  const P = KorvelPage;
  const $ = P.$;
  if (!P.secureOrExplain()) return;

  const DROP_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  const BUNDLE_NAME = 'files.tar';
  const KEEPING = [[3600, '1 hour'], [86400, '1 day']];
  let mode = 'file';
  let picked = []; // the files chosen in file mode
  let chosen = null; // what is to be sent, once checked
  let choices = 0; // counts the checks, so that only the latest one counts
  let sent = null; // {id, key} of the drop just sent, for revoking it

  // The server's upload limit and keeping time, in bytes and seconds (null where unknown, as
  // from an older server), from a look that names no drop: it takes nothing, costs the server
  // no storage, and is answered 404 with the terms in its headers. Choosing a file waits for
  // it, so it waits only so long.
  async function termsOf() {
    let answer;
    try {
      answer = await fetch('download/', {
        method: 'HEAD', cache: 'no-store', credentials: 'omit', signal: AbortSignal.timeout(10000),
      });
    } catch (e) {
      return { limit: null, retention: null };
    }
    const number = (name) => {
      const text = answer.headers.get(name);
      return text !== null && /^[0-9]{1,20}$/.test(text) ? Number(text) : null;
    };
    return { limit: number('Korvel-Max-Size'), retention: number('Korvel-Retention') };
  }
  const terms = termsOf();

  function showTerms({ limit, retention }) {
    const lines = [];
    if (limit !== null) {
      const largest = F.largestFile(limit);
      lines.push(largest < 0 ? 'This server takes no files now.' : `Files up to ${P.size(largest)}.`);
    }
    if (retention !== null) {
      lines.push(retention > 0 ? `Kept for ${P.duration(retention)} at most, or until it is downloaded once.`
        : 'Kept only until the server next clears out old files, or until it is downloaded once.');
    }
    $('terms').textContent = lines.join(' ');
    $('terms').hidden = lines.length === 0;
    offerKeeping(retention);
  }

  // The keeping times on offer: those shorter than the server's, and the server's own (the
  // default, sent as no choice at all).
  function offerKeeping(retention) {
    const option = (value, label) => Object.assign(document.createElement('option'), { value, textContent: label });
    const options = KEEPING.filter(([seconds]) => retention === null || seconds < retention)
      .map(([seconds, label]) => option(String(seconds), label));
    const longest = retention === null ? 'As long as the server keeps drops'
      : retention > 0 ? `${P.duration(retention)}, the longest this server keeps drops`
        : 'Until the server next clears out old files';
    options.push(option('', longest));
    $('expire').replaceChildren(...options);
    $('expire').value = '';
  }

  // Why `file` cannot go to a server that takes `limit` bytes, said before anything is read or
  // sent; null when it fits (or the limit is unknown: the server then says so itself).
  function refusal(file, limit) {
    if (limit === null) return null;
    const name = F.baseName(file.name);
    const sealed = F.sealedSize(name, file.size);
    if (sealed <= limit) return null;
    const largest = F.largestFile(limit, name);
    if (largest < 0) return 'This server takes no files now. Nothing was sent.';
    if (file.size > largest) {
      // Sizes that round alike are told in bytes.
      const alike = P.size(file.size) === P.size(largest);
      const [mine, most] = alike ? [`${file.size} bytes`, `${largest} bytes`]
        : [P.size(file.size), P.size(largest)];
      return `This file is ${mine}; this server takes files up to ${most}. Nothing was sent.`;
    }
    // Small enough for sealed text, which is larger than the chunked form.
    return `Sealed, this file would be ${P.size(sealed)}; this server takes ${P.size(limit)} at ` +
      'most. Nothing was sent.';
  }

  // Why files that go as one bundle cannot go, or null.
  function bundleRefusal(files, limit) {
    const problem = KorvelTar.refusal(files.map((file) => file.name));
    if (problem) return `"${P.shownName(problem.entryName)}" ${problem.message}. Nothing was sent.`;
    if (limit === null) return null;
    const size = tarSize(files);
    const length = (n) => F.v2Length(BUNDLE_NAME, n, files.length);
    if (length(size) <= limit) return null;
    const largest = F.largestWithin(length, limit);
    if (largest < 0) return 'This server takes no files now. Nothing was sent.';
    return `These files make a bundle of ${P.size(size)}; this server takes up to ${P.size(largest)}. ` +
      'Nothing was sent.';
  }

  // Why `text` cannot go as a text secret, or null. A text that a receiver would take for a file
  // record is refused rather than sent to arrive as an empty file.
  function textRefusal(text, limit) {
    const bytes = new TextEncoder().encode(text).length;
    if (bytes > F.LARGEST_TEXT) {
      return `This text is ${P.size(bytes)}; a text secret can be ${P.size(F.LARGEST_TEXT)} at most. ` +
        'Send it as a file. Nothing was sent.';
    }
    if (F.readsAsRecord(text)) {
      return 'Receivers would take this text (JSON) for a file record: it would not arrive as text. ' +
        'Send it as a file. Nothing was sent.';
    }
    const sealedLength = F.textLength(text);
    if (limit !== null && sealedLength > limit) {
      return `Sealed, this text would be ${P.size(sealedLength)}; this server takes ${P.size(limit)} at ` +
        'most. Nothing was sent.';
    }
    return null;
  }

  // The size of the tar the files make, measured on the archive itself: it only refers to the
  // files, reading none of them.
  const tarSize = (files) => KorvelTar.archive(files).size;

  // What is to be sent, from the current mode's input: {kind: 'file', file}, {kind: 'bundle',
  // files}, {kind: 'text', text}, or null for nothing yet.
  function wanted() {
    if (mode === 'text') return $('text').value === '' ? null : { kind: 'text', text: $('text').value };
    if (picked.length === 0) return null;
    return picked.length === 1 ? { kind: 'file', file: picked[0] } : { kind: 'bundle', files: picked };
  }

  function refusalOf(payload, limit) {
    if (payload.kind === 'text') return textRefusal(payload.text, limit);
    if (payload.kind === 'bundle') return bundleRefusal(payload.files, limit);
    return refusal(payload.file, limit);
  }

  function describe(files) {
    if (files.length === 0) return '';
    if (files.length === 1) return `${P.shownName(files[0].name)}, ${P.size(files[0].size)}`;
    const total = files.reduce((sum, file) => sum + file.size, 0);
    return `${files.length} files, ${P.size(total)}, sent together as ${BUNDLE_NAME}: ` +
      files.map((file) => P.shownName(file.name)).join(', ');
  }

  // Checks what is to be sent against the server's terms; only the latest check counts.
  async function check() {
    const choice = ++choices;
    chosen = null;
    $('send').disabled = true;
    P.status('');
    const payload = wanted();
    if (!payload) return;
    const problem = refusalOf(payload, (await terms).limit);
    if (choice !== choices) return;
    if (problem) {
      P.status(problem, true);
      return;
    }
    chosen = payload;
    $('send').disabled = false;
  }

  function choose(files) {
    picked = [...files];
    $('chosen').textContent = describe(picked);
    check();
  }

  function setMode(next) {
    mode = next;
    $('mode-file').setAttribute('aria-pressed', String(mode === 'file'));
    $('mode-text').setAttribute('aria-pressed', String(mode === 'text'));
    $('drop-zone').hidden = mode !== 'file';
    $('text-box').hidden = mode !== 'text';
    check();
  }

  function upload(body, headers) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('POST', 'upload');
      for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
      request.upload.addEventListener('progress', (e) =>
        P.progress(e.loaded, e.lengthComputable ? e.total : body.size, 'Uploading'));
      request.addEventListener('load', () => resolve(request));
      request.addEventListener('error', () => reject(new Error('The connection to the server failed.')));
      request.send(body);
    });
  }

  // A text secret and a file whose sealed text fits in 10 MiB go as v1, read whole; a larger
  // file and a bundle go as v2, sealed 64 KiB at a time.
  async function sealedBody(payload, key) {
    const asText = (text) => ({ body: new Blob([text], { type: 'text/plain' }), headers: {} });
    if (payload.kind === 'text') return asText(await F.sealText(payload.text, key));
    const [file, name, files] = payload.kind === 'bundle'
      ? [KorvelTar.archive(payload.files), BUNDLE_NAME, payload.files.length]
      : [payload.file, F.baseName(payload.file.name), null];
    if (files === null && F.fitsV1(name, file.size)) {
      return asText(await F.sealV1(name, new Uint8Array(await file.arrayBuffer()), key));
    }
    const progress = (done, total) => P.progress(done, total, 'Sealing');
    const parts = await F.sealV2(file, name, key, { progress, files });
    return {
      body: new Blob(parts, { type: 'application/octet-stream' }),
      headers: { 'Korvel-Claim-Hash': await F.claimHash(key) },
    };
  }

  // Every drop can be revoked with its key; the keeping time goes along when one is chosen.
  async function sealed(payload, key) {
    const { body, headers } = await sealedBody(payload, key);
    headers['Korvel-Revoke-Hash'] = await F.revokeHash(key);
    if ($('expire').value !== '') headers['Korvel-Expire'] = $('expire').value;
    return { body, headers };
  }

  // A refusal by the server: one whose limit the page did not know (or that changed meanwhile)
  // names it from the answer.
  function refusedUpload(answer) {
    let why = '';
    if (answer.status === 413) {
      const limit = answer.getResponseHeader('Korvel-Max-Size');
      why = limit !== null && /^[0-9]{1,20}$/.test(limit)
        ? ` The file is too large for this server, which takes uploads up to ${P.size(Number(limit))}.`
        : ' The file is too large for this server.';
    }
    return new Error(`The server refused the upload: ${answer.status} ${answer.statusText}.${why}`);
  }

  // The link as a QR code, drawn here from the link itself, so the key goes nowhere else.
  function drawCode(canvas, text) {
    const code = qrcode(0, 'M');
    code.addData(text);
    code.make();
    const modules = code.getModuleCount();
    const cell = 5;
    const quiet = 4; // modules of white around the code, which readers need to find it
    const side = (modules + 2 * quiet) * cell;
    canvas.width = side;
    canvas.height = side;
    const context = canvas.getContext('2d');
    context.fillStyle = '#fff';
    context.fillRect(0, 0, side, side);
    context.fillStyle = '#000';
    for (let row = 0; row < modules; row++) {
      for (let column = 0; column < modules; column++) {
        if (code.isDark(row, column)) context.fillRect((column + quiet) * cell, (row + quiet) * cell, cell, cell);
      }
    }
  }

  function showLink(link, expires) {
    $('link').value = link;
    $('kept-until').textContent = P.keptUntil(Date.parse(expires ?? ''), 'It is');
    $('kept-until').hidden = $('kept-until').textContent === '';
    $('after').textContent = '';
    $('revoke').disabled = false;
    $('check').disabled = false;
    drawCode($('qr'), link);
    $('share').hidden = typeof navigator.share !== 'function';
    $('send-form').hidden = true;
    P.reveal('result', 'result-heading');
  }

  const WHAT = { file: 'the file is', bundle: 'the files are', text: 'the text is' };

  function lockForm(locked) {
    for (const id of ['file', 'text', 'mode-file', 'mode-text', 'expire']) $(id).disabled = locked;
  }

  async function send(payload) {
    $('send').disabled = true;
    lockForm(true);
    try {
      P.status('Sealing…');
      const key = F.newKey();
      const { body, headers } = await sealed(payload, key);
      P.status('Uploading the sealed bytes…');
      const answer = await upload(body, headers);
      P.progressDone();
      if (answer.status !== 200 && answer.status !== 201) throw refusedUpload(answer);
      if (!DROP_ID.test(answer.responseText)) throw new Error('The server did not answer with a drop ID.');
      sent = { id: answer.responseText, key };
      P.status(`Done: ${WHAT[payload.kind]} sealed and uploaded.`);
      showLink(new URL('d/' + sent.id, document.baseURI).href + '#' + F.keyText(key),
        answer.getResponseHeader('Korvel-Expires'));
    } catch (error) {
      P.progressDone();
      P.status(error.message, true);
      lockForm(false);
      $('send').disabled = !chosen;
    }
  }

  // What became of the drop just sent, said below its buttons.
  function after(text, problem = false) {
    $('after').textContent = text;
    $('after').classList.toggle('problem', problem);
  }

  // Removes the drop before anyone fetches it; the server checks the token against the hash
  // left with the upload.
  async function revoke() {
    $('revoke').disabled = true;
    let answer;
    try {
      answer = await fetch('revoke/' + sent.id, {
        method: 'POST', cache: 'no-store', credentials: 'omit',
        headers: { 'Korvel-Revoke': await F.revokeToken(sent.key) },
      });
    } catch (e) {
      $('revoke').disabled = false;
      after('The server cannot be reached: nothing was revoked. Try again in a while.', true);
      return;
    }
    if (answer.status === 204) after('Revoked: the drop is gone from the server, and the link opens nothing now.');
    else if (answer.status === 404) after('Nothing to revoke: the drop was fetched already, has expired, or was revoked.');
    else if (answer.status === 403) after('The server refused to revoke the drop: it holds no revoke token for it that this key matches.', true);
    else {
      $('revoke').disabled = false;
      after(`The server answered ${answer.status} ${answer.statusText}: nothing was revoked.`, true);
    }
  }

  // Whether the drop still waits, from a look that takes nothing.
  async function lookAgain() {
    let answer;
    try {
      answer = await fetch('download/' + sent.id, { method: 'HEAD', cache: 'no-store', credentials: 'omit' });
    } catch (e) {
      after('The server cannot be reached. Try again in a while.', true);
      return;
    }
    if (answer.status === 200) {
      const kept = P.keptUntil(Date.parse(answer.headers.get('Korvel-Expires') ?? ''), 'It is');
      after(`Waiting: nobody has fetched it. ${kept}`.trim());
    } else if (answer.status === 404) {
      after('Gone: fetched, expired or revoked.');
    } else {
      after(`The server answered ${answer.status} ${answer.statusText}.`, true);
    }
  }

  // Back to an empty form; the link shown, and with it the way to revoke the drop, is forgotten.
  function sendAnother() {
    sent = null;
    $('result').hidden = true;
    $('link').value = '';
    $('qr').width = 0;
    $('qr').height = 0;
    $('file').value = '';
    $('text').value = '';
    lockForm(false);
    choose([]);
    $('send-form').hidden = false;
    $(mode === 'text' ? 'text' : 'file').focus();
  }

  $('send-form').hidden = false;
  offerKeeping(null);
  terms.then(showTerms);
  $('file').addEventListener('change', () => choose($('file').files));
  $('text').addEventListener('input', check);
  $('mode-file').addEventListener('click', () => setMode('file'));
  $('mode-text').addEventListener('click', () => setMode('text'));
  $('send-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (chosen) send(chosen);
  });

  const zone = $('drop-zone');
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    if (e.dataTransfer.files.length > 0 && !$('file').disabled) choose(e.dataTransfer.files);
  });

  $('copy').addEventListener('click', () => P.copy($('link').value, () => $('link').select(), 'link'));
  $('revoke').addEventListener('click', revoke);
  $('check').addEventListener('click', lookAgain);
  $('share').addEventListener('click', async () => {
    try {
      await navigator.share({ url: $('link').value });
    } catch (error) {
      if (error.name !== 'AbortError') P.status('Sharing did not work here: copy the link instead.', true);
    }
  });
  $('again').addEventListener('click', sendAnother);
})();
