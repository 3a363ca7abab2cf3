/* Status page: the deletions the deletion limit held back, with "Delete
 * these now" and "Keep them". The buttons send the fingerprint of the list
 * shown, so the service acts only on that list. */
(function (window, $) {
  'use strict';
  var vl = window.vl;

  $(function () {
    var $card = $('#held-deletions');
    if (!$card.length) return;
    var $buttons = $('#held-delete, #held-keep');
    var $messages = $('#held-messages');
    var fingerprint = '';

    function show(held) {
      var objects = (held && held.offered && Array.isArray(held.objects)) ? held.objects : [];
      fingerprint = objects.length ? String(held.fingerprint || '') : '';
      var $rows = $('#held-rows').empty();
      objects.forEach(function (o) {
        $rows.append($('<tr></tr>')
          .append($('<td></td>').text(o.kind === 'group' ? 'Group' : 'User'))
          .append(o.name ? $('<td></td>').text(String(o.name)) : $('<td class="text-muted"></td>').text('(no name)'))
          .append($('<td class="wrap-anywhere"></td>').text(String(o.externalId || ''))));
      });
      $('#held-summary').text(objects.length ?
        'The deletion limit held back ' + objects.length + ' deletion' + (objects.length === 1 ? '' : 's') +
        ' at ' + vl.formatTime(held.heldAt) + '. Nothing else is deleted, and objects back in the directory are skipped.' : '');
      $card.toggleClass('d-none', objects.length === 0);
      $buttons.prop('disabled', objects.length === 0);
    }

    function read() {
      $.ajax({ url: $card.attr('data-held-route'), method: 'GET', dataType: 'text' }).done(function (answer) {
        if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
        try { show(JSON.parse(answer)); } catch (e) { /* not JSON: leave as is */ }
      });
    }

    function post(route, done) {
      $buttons.prop('disabled', true);
      $messages.empty();
      $.ajax({ url: route, method: 'POST', dataType: 'text', data: { fingerprint: fingerprint } })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          done();
        })
        .fail(function (xhr) {
          $messages.empty().append(vl.badge('danger', vl.errorOf(xhr) || 'The request failed'));
          $buttons.prop('disabled', false);
        });
    }

    $('#held-delete').on('click', function () {
      post($card.attr('data-approve-route'), function () {
        $messages.empty().append(vl.badge('success', 'Deleting the held objects'));
        $('#held-rows').empty();
        setTimeout(read, 1000);
      });
    });
    $('#held-keep').on('click', function () {
      post($card.attr('data-keep-route'), function () { show(null); });
    });

    read();
  });
}(window, jQuery));
