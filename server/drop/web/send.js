'use strict';
// The send page: seal the chosen file here, upload only the sealed bytes, show the link.
(() => {
  const F = KorvelFormats;
  const P = KorvelPage;
  const $ = P.$;
  if (!P.secureOrExplain()) return;

  const DROP_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  let chosen = null;

  function choose(file) {
    chosen = file || null;
    $('chosen').textContent = chosen ? `${P.shownName(chosen.name)}, ${P.size(chosen.size)}` : '';
    $('send').disabled = !chosen;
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
      if (answer.status !== 200) {
        const tooLarge = answer.status === 413 ? ' The file is too large for this server.' : '';
        throw new Error(`The server refused the upload: ${answer.status} ${answer.statusText}.${tooLarge}`);
      }
      if (!DROP_ID.test(answer.responseText)) throw new Error('The server did not answer with a drop ID.');
      const link = new URL('d/' + answer.responseText, document.baseURI).href + '#' + F.keyText(key);
      $('link').value = link;
      P.status('Done: the file is sealed and uploaded.');
      P.reveal('result', 'result-heading');
    } catch (error) {
      P.progressDone();
      P.status(error.message, true);
      $('file').disabled = false;
      $('send').disabled = !chosen;
    }
  }

  $('send-form').hidden = false;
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
})();
