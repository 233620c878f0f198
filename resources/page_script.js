// Gives the studio's own pages the client's native API, `voiceStudioEngine`.
(() => {
  "use strict";
})();
