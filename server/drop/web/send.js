'use strict';
// The send page: seal the chosen file here, upload only the sealed bytes, show the link.
(() => {
  const F = KorvelFormats;
  const P = KorvelPage;
  const $ = P.$;
  if (!P.secureOrExplain()) return;

  const DROP_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  let chosen = null;
  let choices = 0; // counts the choices, so that only the latest one's check counts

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
      lines.push(retention > 0 ? `Kept for ${P.duration(retention)}, or until it is downloaded once.`
        : 'Kept only until the server next clears out old files, or until it is downloaded once.');
    }
    $('terms').textContent = lines.join(' ');
    $('terms').hidden = lines.length === 0;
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

  async function choose(file) {
    const choice = ++choices;
    chosen = null;
    $('send').disabled = true;
    $('chosen').textContent = file ? `${P.shownName(file.name)}, ${P.size(file.size)}` : '';
    P.status('');
    if (!file) return;
    const problem = refusal(file, (await terms).limit);
    if (choice !== choices) return;
    if (problem) {
      P.status(problem, true);
      return;
    }
    chosen = file;
    $('send').disabled = false;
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

  // v1 while its sealed text fits in 10 MiB, read whole; v2 beyond, sealed 64 KiB at a time.
  async function sealed(file, key) {
    const name = F.baseName(file.name);
    if (F.fitsV1(name, file.size)) {
      const text = await F.sealV1(name, new Uint8Array(await file.arrayBuffer()), key);
      return { body: new Blob([text], { type: 'text/plain' }), headers: {} };
    }
    const parts = await F.sealV2(file, name, key, (done, total) => P.progress(done, total, 'Sealing'));
    return {
      body: new Blob(parts, { type: 'application/octet-stream' }),
      headers: { 'Korvel-Claim-Hash': await F.claimHash(key) },
    };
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

  function showLink(link) {
    $('link').value = link;
    drawCode($('qr'), link);
    $('share').hidden = typeof navigator.share !== 'function';
    $('send-form').hidden = true;
    P.reveal('result', 'result-heading');
  }

  async function send(file) {
    $('send').disabled = true;
    $('file').disabled = true;
    try {
      P.status('Sealing the file…');
      const key = F.newKey();
      const { body, headers } = await sealed(file, key);
      P.status('Uploading the sealed file…');
      const answer = await upload(body, headers);
      P.progressDone();
      if (answer.status !== 200) throw refusedUpload(answer);
      if (!DROP_ID.test(answer.responseText)) throw new Error('The server did not answer with a drop ID.');
      P.status('Done: the file is sealed and uploaded.');
      showLink(new URL('d/' + answer.responseText, document.baseURI).href + '#' + F.keyText(key));
    } catch (error) {
      P.progressDone();
      P.status(error.message, true);
      $('file').disabled = false;
      $('send').disabled = !chosen;
    }
  }

  // Back to an empty form; the link shown is forgotten.
  function sendAnother() {
    $('result').hidden = true;
    $('link').value = '';
    $('qr').width = 0;
    $('qr').height = 0;
    $('file').value = '';
    $('file').disabled = false;
    choose(null);
    $('send-form').hidden = false;
    $('file').focus();
  }

  $('send-form').hidden = false;
  terms.then(showTerms);
  $('file').addEventListener('change', () => choose($('file').files[0]));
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
    if (e.dataTransfer.files.length > 0 && !$('file').disabled) choose(e.dataTransfer.files[0]);
  });

  $('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('link').value);
      P.status('The link is copied.');
    } catch (e) {
      $('link').select();
      P.status('Copying was not allowed: the link is selected, copy it with your keyboard.');
    }
  });
  $('share').addEventListener('click', async () => {
    try {
      await navigator.share({ url: $('link').value });
    } catch (error) {
      if (error.name !== 'AbortError') P.status('Sharing did not work here: copy the link instead.', true);
    }
  });
  $('again').addEventListener('click', sendAnother);
})();
