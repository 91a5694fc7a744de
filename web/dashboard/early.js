// Opens the status stream as soon as the page starts loading and keeps what
// arrives until the page's script takes the stream over.
self.QbEarlyEvents = (function () {
  "use strict";
  const queue = [];
  const source = new EventSource("/api/events");
  source.onmessage = (ev) => {
    queue.push(ev.data);
    if (queue.length > 8) queue.shift();
  };
  return { source, queue };
})();
