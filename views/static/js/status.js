/* Status page: live progress from the event stream, the next scheduled
 * sync, the schedule switch, the manual start and the preview of the next
 * sync. */
(function (window, $) {
  'use strict';
  var vl = window.vl;

  $(function () {
    var $page = $('#status-page');
    if (!$page.length) return;
    var nextRoute = $page.attr('data-next-sync-route');
    var $start = $('#start-sync');
    var $switch = $('#schedule-switch');

    function showNextSync(next) {
      if (!next || typeof next !== 'object') return;
      $('#next-sync-date').text(vl.formatTime(next.date));
      $('#next-sync-interval').text(next.interval === undefined ? '' : String(next.interval));
      $switch.prop('checked', !!next.scheduleEnabled);
    }

    function readNextSync() {
      $.ajax({ url: nextRoute, method: 'GET', dataType: 'text' }).done(function (answer) {
        if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
        try { showNextSync(JSON.parse(answer)); } catch (e) { /* not JSON: leave as is */ }
      });
    }

    function setTaskBadge(name, task) {
      var $b = $('#task-' + name);
      var status = (task && task.status) || 'Not Started';
      vl.setColour($b, 'badge', status);
      $b.text(status);
      $('#task-' + name + '-text').text(vl.taskText(task));
    }

    function showRun(run) {
      var tasks = run.syncTasks || {};
      var percent = Number(run.percentComplete) || 0;
      var status = run.status || '';
      var busy = percent < 100 && (status === 'Starting' || status === 'Running');
      var $status = $('#sync-status');
      // Which run the page shows: the last run's status stays on screen
      // until the new run's first record arrives.
      $status.attr('data-run-id', String(run.id || ''));
      // Whatever the progress: a page opened during a run shows it running.
      if (status) {
        vl.setColour($status, 'badge', status);
        $status.text(status);
      }
      var gather = tasks.gatherData || {};
      var items = Number(gather.items) || 0;
      var width = items > 0 ? Math.round((Number(gather.processedItems) || 0) * 100 / items) : 0;
      var $gather = $('#gather-bar');
      $gather.css('width', width + '%');
      vl.setColour($gather, 'bg', gather.status);
      $('#gather-text').text(vl.lastMessage(gather));

      // A failed run reports 100 %; its bar shows what it did get done, in
      // red, with the status beside the figure.
      var failed = status === 'Failed';
      var shown = failed ? vl.runProgress(run) : Math.max(0, Math.min(100, Math.round(percent)));
      var $bar = $('#sync-bar');
      $bar.css('width', shown + '%').text(shown + '%' + (failed ? ' ' + status : '')).attr('aria-valuenow', shown);
      vl.setColour($bar, 'bg', status);
      var time = run.time || {};
      $('#sync-start').text(vl.formatTime(time.startTime));
      $('#sync-duration').text(vl.formatDuration(time.runtimeSeconds));
      $('#sync-status-text').text(vl.messages(run.statusMessage).join('\n'));

      setTaskBadge('addUpdateGroups', tasks.addUpdateGroups);
      setTaskBadge('addUpdateUsers', tasks.addUpdateUsers);
      setTaskBadge('deleteGroups', tasks.deleteGroups);
      setTaskBadge('deleteUsers', tasks.deleteUsers);

      // The counts are taken when the run ends.
      var ended = status !== '' && !busy && percent >= 100;
      $('#run-counts-row').toggleClass('d-none', !ended);
      if (ended) {
        var detailsHref = ($page.attr('data-details-route') || '').replace(':syncId', encodeURIComponent(run.id || ''));
        $('#run-counts').empty().append(vl.runCounts(run.counts, detailsHref));
      }

      if (busy) {
        $start.prop('disabled', true);
      } else if (percent >= 100) {
        $start.prop('disabled', false);
        readNextSync();
      }
    }

    // ---- the progress stream. It sends the current (or last) run at once,
    // then every change, and a keep-alive event while idle whose data is its
    // period in ms. An error, or no word within two periods and a margin,
    // means the service is gone or unreachable: a notice says so until the
    // stream is open again. A stream the browser gave up on (it was refused,
    // or answered by the sign-in page) is opened anew after a pause.
    var source = null;
    var watchdog = null;
    var reopenTimer = null;
    var keepAliveMs = 15000;
    var reopenMs = 5000;
    var $lost = $('#connection-lost');

    function connectionLost(lost) { $lost.toggleClass('d-none', !lost); }

    function heard() {
      clearTimeout(watchdog);
      watchdog = setTimeout(function () {
        connectionLost(true);
        openStream();
      }, 2 * keepAliveMs + 5000);
    }

    function closeStream() {
      clearTimeout(watchdog);
      clearTimeout(reopenTimer);
      if (source) {
        source.onopen = source.onmessage = source.onerror = null;
        source.close();
        source = null;
      }
    }

    function openStream() {
      closeStream();
      if (!window.EventSource) return;
      var es = source = new window.EventSource($page.attr('data-status-route'));
      heard();
      es.onopen = function () {
        connectionLost(false);
        heard();
      };
      es.addEventListener('keep-alive', function (event) {
        var period = parseInt(event.data, 10);
        if (period > 0) keepAliveMs = period;
        connectionLost(false);
        heard();
      });
      es.onmessage = function (event) {
        connectionLost(false);
        heard();
        var run;
        try { run = JSON.parse(event.data); } catch (e) { return; }
        if (run && typeof run === 'object') showRun(run);
      };
      es.onerror = function () {
        connectionLost(true);
        if (es.readyState === 2) {  // CLOSED: the browser will not retry
          clearTimeout(watchdog);
          readNextSync();  // sends the browser to sign in when the session has ended
          reopenTimer = setTimeout(openStream, reopenMs);
        }
      };
    }

    openStream();
    $(window).on('beforeunload', closeStream);
    readNextSync();

    $start.on('click', function () {
      $start.prop('disabled', true);
      $.ajax({ url: $page.attr('data-sync-route'), method: 'POST', dataType: 'text' })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) vl.toSignIn();
        })
        .fail(function (xhr) {
          // The run did not start: no event will ever report it complete.
          $start.prop('disabled', false);
          var $status = $('#sync-status');
          vl.setColour($status, 'badge', 'Failed');
          $status.text('Failed');
          $('#sync-status-text').text(vl.errorOf(xhr) || $.trim(xhr.responseText || ''));
        });
    });

    // ---- preview of the next sync: counts, then each list collapsed.
    var $preview = $('#sync-preview');
    var $previewButton = $('#preview-sync');
    var previewLists = [
      ['create', 'to create'], ['update', 'to update'], ['delete', 'to delete'],
      ['deleteHeld', 'departed, not deleted'], ['unreadable', 'with an unreadable cache entry']
    ];

    function previewMessage(colour, text) {
      $('#preview-messages').empty().append(vl.badge(colour, text));
    }

    function count(n) { return String(Number(n) || 0); }

    // The fields of one object: old -> new for an update, the value sent for
    // a creation. Every value goes in as text.
    function previewChanges(key, changes) {
      var $table = $('<table class="table table-sm table-borderless mb-1 preview-changes"></table>');
      var $body = $('<tbody></tbody>');
      changes.forEach(function (c) {
        var $row = $('<tr></tr>').attr('data-field', String((c && c.field) || ''));
        $row.append($('<th scope="row" class="preview-field"></th>').text(String((c && c.field) || '')));
        if (key === 'update') {
          $row.append($('<td class="preview-old"></td>').append(previewValue(c && c.old)));
          $row.append($('<td class="preview-arrow" aria-label="becomes">&rarr;</td>'));
        }
        $row.append($('<td class="preview-new"></td>').append(previewValue(c && c.new)));
        $body.append($row);
      });
      return $table.append($body);
    }

    function previewValue(v) {
      var text = String(v === undefined || v === null ? '' : v);
      if (text === '') return $('<span class="text-muted font-italic"></span>').text('(empty)');
      return $('<span></span>').text(text);
    }

    // One collapsed list of objects; every value goes in as text.
    function previewList(kind, key, label, items) {
      var id = 'preview-list-' + kind + '-' + key;
      var $toggle = $('<a class="btn btn-link btn-sm p-0" data-toggle="collapse" role="button" aria-expanded="false"></a>')
        .attr('href', '#' + id).attr('aria-controls', id).attr('id', id + '-toggle')
        .text(label + ' (' + items.length + ')');
      var $list = $('<ul class="list-unstyled small mb-0 preview-list"></ul>');
      items.forEach(function (item) {
        var $li = $('<li class="preview-item"></li>').attr('data-external-id', String((item && item.externalId) || ''));
        var name = String((item && item.name) || '');
        $li.append(name ? $('<span class="preview-name"></span>').text(name)
          : $('<span class="preview-name text-muted font-italic"></span>').text('(no name)'));
        $li.append(' ', $('<span class="text-muted"></span>').text('(' + String((item && item.externalId) || '') + ')'));
        var warnings = Array.isArray(item && item.warnings) ? item.warnings : [];
        warnings.forEach(function (w) {
          $li.append($('<div class="preview-warning text-warning"></div>')
            .append($('<i class="fas fa-exclamation-triangle"></i>'), ' ', $('<span></span>').text(String(w))));
        });
        var changes = Array.isArray(item && item.changes) ? item.changes : [];
        if (changes.length) $li.append(previewChanges(key, changes));
        $list.append($li);
      });
      return $('<div class="mb-1"></div>').append($toggle, $('<div class="collapse"></div>').attr('id', id).append($list));
    }

    function showPreview(p) {
      var counts = p.counts || {};
      var $lists = $('#preview-lists').empty();
      var notes = [];
      var warnings = [];
      [['groups', 'Groups'], ['users', 'Users']].forEach(function (k) {
        var kind = k[0];
        var c = counts[kind] || {};
        ['create', 'update', 'delete', 'unchanged'].forEach(function (key) {
          $('#preview-' + kind + '-' + key).text(count(c[key]));
        });
        var changes = p[kind] || {};
        previewLists.forEach(function (l) {
          var items = Array.isArray(changes[l[0]]) ? changes[l[0]] : [];
          if (items.length) $lists.append(previewList(kind, l[0], k[1] + ' ' + l[1], items));
        });
        if (changes.deletionsHeld) notes.push(String(changes.deletionsHeld));
        var warned = 0;
        ['create', 'update'].forEach(function (key) {
          (Array.isArray(changes[key]) ? changes[key] : []).forEach(function (item) {
            if (item && Array.isArray(item.warnings) && item.warnings.length) warned++;
          });
        });
        if (warned) {
          warnings.push(k[1] + ' with warnings (no unique name or no e-mail address; sent as they are): ' + warned);
        }
      });
      // Suspend before delete: users a run would suspend, suspended ones
      // waiting for their deletion date, and returning ones.
      var suspensions = p.suspensions || {};
      [['suspend', 'to suspend'], ['suspended', 'suspended'], ['reactivate', 'to reactivate']].forEach(function (l) {
        var items = Array.isArray(suspensions[l[0]]) ? suspensions[l[0]] : [];
        if (!items.length) return;
        $lists.append(previewList('users', l[0], 'Users ' + l[1], items.map(function (i) {
          var name = String((i && i.name) || '(no name)');
          return { externalId: i && i.externalId, name: i && i.deleteAfter ? name + ', deleted after ' + vl.formatTime(i.deleteAfter) : name };
        })));
      });
      var $messages = $('#preview-messages').empty();
      if (notes.length) {
        notes.forEach(function (n) { $messages.append(vl.badge('warning', n), ' '); });
      } else {
        $messages.append(vl.badge('success', 'Nothing has been changed; this is what a sync started now would do.'), ' ');
      }
      warnings.forEach(function (w) { $messages.append(vl.badge('warning', w), ' '); });
    }

    $previewButton.on('click', function () {
      $previewButton.prop('disabled', true);
      $preview.removeClass('d-none');
      // No figures of an earlier preview stay beside a new answer.
      $('#preview-counts td').text('');
      $('#preview-lists').empty();
      previewMessage('info', 'Reading AD/LDAP and Vorn...');
      $.ajax({ url: $page.attr('data-preview-route'), method: 'GET', dataType: 'text' })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var p;
          try { p = JSON.parse(answer); } catch (e) { p = null; }
          if (!p || typeof p !== 'object') { previewMessage('danger', 'Unknown error occured.  See application log.'); return; }
          showPreview(p);
        })
        .fail(function (xhr) {
          previewMessage(xhr.status === 409 ? 'warning' : 'danger',
            vl.errorOf(xhr) || 'Unknown error occured.  See application log.');
        })
        .always(function () { $previewButton.prop('disabled', false); });
    });

    $switch.on('change', function () {
      $.ajax({ url: $page.attr('data-toggle-route'), method: 'POST', dataType: 'text' }).done(function (answer) {
        if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
        try { showNextSync(JSON.parse(answer)); } catch (e) { /* leave as is */ }
      });
    });
  });
}(window, jQuery));
